// The client layer over real loopback TCP against a scripted peer.
#include "CountingAllocator.h"
#include "DataSegments.h"
#include "Loopback.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "WireCapture.h"
#include "internal.h"

#include <libplayerc++/playerc++.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <locale>
#include <memory>
#include <new>
#include <optional>
#include <sstream>

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace PlayerCc;
using namespace protocol;
using namespace testpeer;

namespace {

// Formats the error through its stream operator, so the tests compare the whole text: the throwing
// function, the code in parentheses and the description, as in "PlayerClient::Connect()(-1) :
// ...".
std::string text(const PlayerError& e)
{
    std::ostringstream os;
    os << e;
    return os.str();
}

// Builds the bracketed host and port that the layer puts into its texts. The host is the literal
// that connectTo() passes, so a test that connects to an IPv6 peer has to spell out its own text.
std::string where(const ScriptedPeer& peer)
{
    return "[127.0.0.1:" + std::to_string(peer.port()) + "]";
}

// aText with "%s" (if any) replaced by the peer's [host:port].
std::string withWhere(std::string aText, const ScriptedPeer& peer)
{
    // The port is known only at run time, so table rows carry a placeholder. Only the first one is
    // replaced; a row with two would keep the second. Without the check for npos, replace() would
    // throw std::out_of_range for rows that name no peer.
    const size_t at = aText.find("%s");
    if (at != std::string::npos)
        aText.replace(at, 2, where(peer));
    return aText;
}

// Runs aCall and returns the text of the PlayerError it throws ("" if none).
std::string errorOf(const std::function<void()>& aCall)
{
    // Only PlayerError is turned into text. An exception of another type passes through and fails
    // the test, so a leak of an internal type cannot be taken for an expected error.
    try {
        aCall();
    } catch (const PlayerError& e) {
        return text(e);
    }
    return "";
}

// Answers a DEV request with the reply the server gives for an existing device.
std::vector<uint8_t> grant(const Received& r)
{
    // Interface, index and access are echoed from the request, so the same function answers an
    // open and a close: the access in the reply is whichever the client asked for.
    const DeviceRequest d = decodeDeviceRequest(r.body.data(), r.body.size());
    return deviceReply(kAck, d.interf, d.index, d.access);
}

// Copies interface, index and subtype from the request, the three things by which a reply is
// matched to it. Tests of a mismatch build their reply by hand with one of them changed.
std::vector<uint8_t> ackIt(const Received& r)
{
    return ack(r.header.interf, r.header.index, r.header.subtype);
}

// The constructor connects and throws on failure, so a returned client has a finished handshake.
// It is held by pointer because several tests must destroy it at a chosen moment, some before its
// proxies.
std::unique_ptr<PlayerClient> connectTo(const ScriptedPeer& peer)
{
    return std::make_unique<PlayerClient>("127.0.0.1", peer.port());
}

// Takes the characters as they are, without a terminating null, so the byte counts in the expected
// texts equal the string lengths.
std::vector<uint8_t> bytesOf(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Binary mode keeps the bytes untouched. A file that cannot be opened yields an empty vector,
// which then fails the comparison with the expected content.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

// --- connecting -----------------------------------------------------------------------

TEST(Connect, RefusedPortGivesErrnoText)
{
    // Nobody listens on this port, so the kernel refuses the connect at once and the test needs no
    // peer. 111 is ECONNREFUSED on Linux.
    const uint32_t port = loopback::unusedPort();
    const std::string err = errorOf([&] { PlayerClient c("127.0.0.1", port); });
    EXPECT_EQ(err, "PlayerClient::Connect()(-1) : connect call on [127.0.0.1:" +
                       std::to_string(port) + "] failed with error [111:Connection refused]");
}

TEST(Connect, UnknownHostGivesResolverText)
{
    // Names under .invalid never resolve; the layer says so itself, in the resolver's
    // words, without a query leaving the machine.
    for (const std::string host : {"no-such-host.invalid", "No-Such-Host.INVALID.", "invalid"}) {
        // The three spellings cover a lower-case name, a mixed-case one with the final dot of a
        // full name, and the bare top label. Each must be recognised, and the text must echo the
        // host exactly as it was given, not in a normalised form.
        const std::string err = errorOf([&] { PlayerClient c(host, 6665); });
        EXPECT_EQ(err, "PlayerClient::Connect()(-1) : could not resolve host [" + host +
                           ":6665]: " + ::gai_strerror(EAI_NONAME));
    }
}

// An address of the list the layer tries, built without a resolver.
detail::Endpoint endpoint(const char* aAddress, uint16_t aPort)
{
    // Both pointers look at the same storage, which is large enough for either family. Only the
    // branch whose parse succeeds sets the family, port and size, so the fields of the two layouts
    // are not mixed.
    detail::Endpoint e;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&e.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
    if (::inet_pton(AF_INET6, aAddress, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(aPort);
        // The size must fit the family, since connect() checks it:
        // NoneAnswersReportsTheLastFailure sets it to 0 to provoke EINVAL.
        e.size = sizeof *v6;
    } else if (::inet_pton(AF_INET, aAddress, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(aPort);
        e.size = sizeof *v4;
    }
    return e;
}

// Connects through the address list as connect() does, then takes the banner: the
// server reached is the one that sent it.
std::string connectThrough(const std::vector<detail::Endpoint>& aAddresses, uint32_t aPort)
{
    // The host name serves only the error texts here: the addresses are handed over ready-made, so
    // nothing resolves "two.example". The port is likewise the one the texts show, while each
    // endpoint carries the port really used.
    detail::ClientImpl impl("two.example", aPort);
    // One deadline is shared by all connection attempts and the banner, so a slow first address
    // leaves less time for the rest.
    const detail::Deadline by = detail::Clock::now() + detail::kConnectTimeout;
    try {
        os::Fd s = impl.connectToFirst(aAddresses, by);
        impl.receiveBanner(s.get(), by);
    } catch (const detail::Failure& f) {
        // The failure is caught below the public classes, before a function name is put in front.
        // The expected texts of the ConnectAddresses tests therefore start at the description,
        // without "PlayerClient::Connect()(-1) : ".
        return f.what();
    }
    return "";
}

TEST(ConnectAddresses, NumericHostsResolveToTheirOneAddress)
{
    // Numeric: the resolver parses them itself and asks nobody.
    detail::ClientImpl v4("127.0.0.1", 6665);
    const std::vector<detail::Endpoint> a4 = v4.resolve();
    // An assertion that stops the test, because the next lines index the first element. Exactly
    // one entry also shows that a numeric host is not listed once per socket type.
    ASSERT_EQ(a4.size(), 1u);
    EXPECT_EQ(a4[0].addr.ss_family, AF_INET);
    // The address holds the port in network byte order, so it is turned back before the
    // comparison; 6665 read raw on a little-endian machine would be another number.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&a4[0].addr)->sin_port), 6665);
    detail::ClientImpl v6("::1", 6666);
    const std::vector<detail::Endpoint> a6 = v6.resolve();
    ASSERT_EQ(a6.size(), 1u);
    EXPECT_EQ(a6[0].addr.ss_family, AF_INET6);
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6*>(&a6[0].addr)->sin6_port), 6666);
}

TEST(ConnectAddresses, FirstRefusesSecondAnswers)
{
    // The banner alone is scripted, since connectThrough() stops after reading it and sends no
    // request. An empty result therefore means that the refusal was passed over and the second
    // address delivered a banner.
    ScriptedPeer peer;
    peer.banner();
    peer.start();
    const uint16_t refused = loopback::unusedPort();
    EXPECT_EQ(connectThrough({endpoint("127.0.0.1", refused), endpoint("127.0.0.1", peer.port())},
                             peer.port()),
              "");
}

TEST(ConnectAddresses, NoneAnswersReportsTheLastFailure)
{
    const uint16_t refused = loopback::unusedPort();
    // Two addresses that fail in different ways, so that the text tells which failure was kept.
    // The unusable one fails inside connect() with 22, the other with 111.
    detail::Endpoint invalid = endpoint("127.0.0.1", refused);
    invalid.size = 0; // connect() refuses the address itself: EINVAL
    const std::string where = "[two.example:" + std::to_string(refused) + "]";
    EXPECT_EQ(connectThrough({invalid, endpoint("127.0.0.1", refused)}, refused),
              "connect call on " + where + " failed with error [111:Connection refused]");
    // The same two addresses swapped: now 22 comes last and is reported, so the choice follows the
    // order of the attempts and not the kind of error.
    EXPECT_EQ(connectThrough({endpoint("127.0.0.1", refused), invalid}, refused),
              "connect call on " + where + " failed with error [22:Invalid argument]");
    // With no address there is no errno to report, so the text blames the resolution instead.
    EXPECT_EQ(connectThrough({}, refused), "could not resolve host " + where + ": no address");
}

// --- IPv6 (client.ipv6, skipped where loopback has no IPv6) ------------------------------

#define SKIP_WITHOUT_IPV6()                                                                        \
    do {                                                                                           \
        if (!loopback::haveIpv6Loopback())                                                         \
            GTEST_SKIP() << "no IPv6 on loopback";                                                 \
    } while (0)

TEST(Ipv6Connect, HostV6ReachesAServerOnV6Loopback)
{
    // The skip has to be expanded in the test body itself: GTEST_SKIP() returns from the function
    // it stands in, and from a helper it would return only to the test, which would then run on.
    SKIP_WITHOUT_IPV6();
    ScriptedPeer peer(true);
    // After the handshake the peer answers whatever else comes, so destroying the client needs no
    // script of its own.
    peer.handshake().serve();
    peer.start();
    PlayerClient client("::1", peer.port());
    EXPECT_EQ(peer.problem(), "");
    const uint16_t refused = loopback::unusedPort();
    // The texts keep their [host:port] form.
    EXPECT_EQ(errorOf([&] { PlayerClient c("::1", refused); }),
              "PlayerClient::Connect()(-1) : connect call on [::1:" + std::to_string(refused) +
                  "] failed with error [111:Connection refused]");
}

TEST(Ipv6Connect, EitherFamilyAfterTheOtherRefuses)
{
    // Both directions are tried. The socket has to be made anew for each address: one created for
    // IPv4 cannot connect to an IPv6 address, nor the reverse, so a reused socket would fail here.
    SKIP_WITHOUT_IPV6();
    ScriptedPeer v6(true);
    v6.banner();
    v6.start();
    ScriptedPeer v4;
    v4.banner();
    v4.start();
    const uint16_t refused = loopback::unusedPort();
    EXPECT_EQ(
        connectThrough({endpoint("127.0.0.1", refused), endpoint("::1", v6.port())}, v6.port()),
        "");
    // The mirror case: the IPv6 address refuses and the IPv4 peer delivers the banner.
    EXPECT_EQ(
        connectThrough({endpoint("::1", refused), endpoint("127.0.0.1", v4.port())}, v4.port()),
        "");
}

// One row of arguments that the constructor must refuse, with the text expected after the function
// name.
struct BadArgument
{
    const char* name;
    // Unsigned and 32 bits wide, so that values beyond 65535 reach the check unchanged: -1 arrives
    // as 4294967295.
    uint32_t port;
    int transport;
    const char* description;
};

// Holds nothing of its own; it exists to give TEST_P its parameter type. The other empty fixtures
// below serve the same purpose.
class ConnectArguments : public ::testing::TestWithParam<BadArgument>
{
};

TEST_P(ConnectArguments, AreRefusedBeforeAnyConnection)
{
    // No peer is started. If the arguments were checked only after resolving or connecting, the
    // text would report that step's failure instead of the argument.
    const BadArgument& c = GetParam();
    const std::string err = errorOf([&] { PlayerClient pc("localhost", c.port, c.transport); });
    EXPECT_EQ(err, std::string("PlayerClient::Connect()(-1) : ") + c.description);
}

// 70000 cut to 16 bits would be 4464, a valid port, so the check has to happen on the wide value.
// The transport rows use a valid port, which leaves the transport as the only thing to blame.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectArguments,
    ::testing::Values(
        BadArgument{"port0", 0, 1, "invalid port 0 for [localhost]: must be 1 to 65535"},
        BadArgument{"port70000", 70000, 1,
                    "invalid port 70000 for [localhost]: must be 1 to 65535"},
        BadArgument{"portMinus1", 4294967295u, 1,
                    "invalid port 4294967295 for [localhost]: must be 1 to 65535"},
        BadArgument{"udp", 6665, 2,
                    "unsupported transport 2 for [localhost:6665]: only TCP (1) is supported"},
        BadArgument{"transport0", 6665, 0,
                    "unsupported transport 0 for [localhost:6665]: only TCP (1) is supported"}),
    [](const auto& info) { return std::string(info.param.name); });

// One way for a server to go wrong between the accepted connection and the end of the handshake,
// with the description the constructor must throw.
struct BannerCase
{
    const char* name;
    // Fills in the peer's script before it is started, so each row decides by itself how much of
    // the handshake takes place.
    std::function<void(ScriptedPeer&)> script;
    std::string description; // "%s" stands for [host:port]
};

class Banner : public ::testing::TestWithParam<BannerCase>
{
};

TEST_P(Banner, FailureIsReportedWithItsCause)
{
    ScriptedPeer peer;
    // The script has to be complete before start(). No handshake() comes first here, since the
    // handshake is the very thing that the rows break.
    GetParam().script(peer);
    peer.start();
    const std::string want = withWhere(GetParam().description, peer);
    EXPECT_EQ(errorOf([&] { connectTo(peer); }), "PlayerClient::Connect()(-1) : " + want);
}

// The counts are the bytes that came before the end: "Player v.3.1" has 12 characters. The SSH
// string is exactly 32 long, so it is rejected for its content and not as incomplete. The two
// silent rows end by the layer's time bound, the closed ones at once.
INSTANTIATE_TEST_SUITE_P(
    Table, Banner,
    ::testing::Values(
        BannerCase{"silent", [](ScriptedPeer& p) { p.silent(); },
                   "incomplete initialization string from %s (0 of 32 bytes)"},
        BannerCase{"shortThenClose",
                   [](ScriptedPeer& p) { p.send(bytesOf("Player v.3.1")).closeConnection(); },
                   "incomplete initialization string from %s (12 of 32 bytes)"},
        BannerCase{
            "notPlayer",
            [](ScriptedPeer& p) { p.send(bytesOf("SSH-2.0-OpenSSH_9.2p1 Debian-2+d")).silent(); },
            "%s is not a Player server (bad initialization string)"},
        BannerCase{"closedAfterBanner", [](ScriptedPeer& p) { p.banner().closeConnection(); },
                   "connection to %s closed by the server"},
        BannerCase{"hungAfterBanner", [](ScriptedPeer& p) { p.banner().silent(); },
                   "timed out waiting for server reply to request player:0:request:5"},
        BannerCase{"dataModeAnsweredWrongly",
                   [](ScriptedPeer& p) {
                       // Right kind of reply and right device, but the subtype of a data request
                       // instead of the data-mode one: only a check of the subtype can notice it.
                       p.banner().answer([](const Received&) {
                           return ack(kPlayerInterface, 0, kPlayerReqData);
                       });
                   },
                   "reply to request player:0:request:5 does not match it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Connect, BannerInPiecesIsReassembled)
{
    ScriptedPeer peer;
    // The cuts after 5 and 20 bytes give pieces of 5, 15 and 12. A reader that took the result of
    // one recv() for the whole banner would report it as incomplete.
    const auto b = protocol::banner("3.1.1-dev");
    peer.send(std::vector<uint8_t>(b.begin(), b.begin() + 5))
        .send(std::vector<uint8_t>(b.begin() + 5, b.begin() + 20))
        .send(std::vector<uint8_t>(b.begin() + 20, b.end()))
        .answer(ackIt)
        .silent();
    peer.start();
    auto client = connectTo(peer);
    // Waits until the peer has recorded the request before looking at it; the list is filled on
    // the peer's side, independently of the client.
    ASSERT_TRUE(peer.waitReceived(1));
    EXPECT_EQ(peer.received()[0].header.subtype, kPlayerReqDataMode);
    std::ostringstream os;
    // The client's stream operator shows the host as it was given and the port, with ": " between
    // them.
    os << *client;
    EXPECT_EQ(os.str(), "127.0.0.1: " + std::to_string(peer.port()));
}

TEST(Connect, BannerWithinTheConnectBoundIsTaken)
{
    // Later than a banner wait of its own would allow (2 s), within the one 5 s bound.
    ScriptedPeer peer;
    // handshake() stands for the banner and the answer to the data-mode request, so the pause
    // delays the very first byte that the client sees.
    peer.pause(std::chrono::milliseconds(2500)).handshake().silent();
    peer.start();
    auto client = connectTo(peer);
    ASSERT_TRUE(peer.waitReceived(1));
    EXPECT_EQ(peer.received()[0].header.subtype, kPlayerReqDataMode);
}

// The data-mode request goes out right after the connect, before the banner has come: a
// server that sends its banner only once it has the request is answered in time.
TEST(Connect, DataModeRequestGoesOutBeforeTheBanner)
{
    ScriptedPeer peer;
    // expect() takes the request without answering. Were the client to hold its request back until
    // the banner had come, both sides would wait for each other and the connect would run into its
    // bound.
    peer.expect().banner().send(ack(kPlayerInterface, 0, kPlayerReqDataMode)).silent();
    peer.start();
    auto client = connectTo(peer);
    ASSERT_TRUE(peer.waitReceived(1));
    EXPECT_EQ(peer.received()[0].header.subtype, kPlayerReqDataMode);
}

TEST(Connect, DataModeRequestMatchesTheCapture)
{
    // Messages of a capture are numbered from 1, the vector from 0, so message n is capture[n -
    // 1].
    const auto capture = wire::loadCapture("a-position2d-camera");
    ScriptedPeer peer;
    peer.handshake().silent();
    peer.start();
    auto client = connectTo(peer);
    ASSERT_TRUE(peer.waitReceived(1));
    std::vector<uint8_t> got = peer.received()[0].bytes;
    std::vector<uint8_t> want = capture[1].bytes; // message 2: the DATAMODE request
    // Sizes first: a difference in length then fails plainly. The blanking below works on copies,
    // since the timestamp is taken at the time of sending and cannot equal the captured one.
    ASSERT_EQ(got.size(), want.size());
    std::fill(got.begin() + 24, got.begin() + 32, 0); // the timestamp differs
    std::fill(want.begin() + 24, want.begin() + 32, 0);
    EXPECT_EQ(got, want);
}

// --- subscribing ----------------------------------------------------------------------

struct SubscribeCase
{
    const char* name;
    // Builds the reply from the request received, as a correct server would, so a row can spoil a
    // single field and leave the rest right.
    std::function<std::vector<uint8_t>(const Received&)> reply; // empty: close instead
    std::string cause;                                          // "%s" = [host:port]
};

class Subscribe : public ::testing::TestWithParam<SubscribeCase>
{
};

TEST_P(Subscribe, FailedOpenThrowsFromTheConstructor)
{
    // Every row runs for both proxy classes, since each constructor puts its own name and its own
    // interface into the text.
    const SubscribeCase& c = GetParam();
    for (const bool camera : {false, true}) {
        SCOPED_TRACE(camera ? "camera" : "position2d");
        ScriptedPeer peer;
        peer.handshake();
        // Tests whether the function holds anything. The "closed" row passes nullptr, and then the
        // peer takes the open request and closes without a reply.
        if (c.reply)
            peer.answer(c.reply).silent();
        else
            peer.expect().closeConnection();
        peer.start();
        auto client = connectTo(peer);
        // The proxies are temporaries inside the call: when the constructor throws, no object
        // comes into being, so no destructor sends a close request for a device that was not
        // granted.
        const std::string err = errorOf([&] {
            if (camera)
                CameraProxy p(client.get(), 0);
            else
                Position2dProxy p(client.get(), 0);
        });
        // The cause may name the peer itself, while the text around it names it in any case; the
        // two are joined below.
        const std::string cause = withWhere(c.cause, peer);
        const std::string fun =
            camera ? "CameraProxy::CameraProxy()" : "Position2dProxy::Position2dProxy()";
        EXPECT_EQ(err, fun + "(-1) : could not subscribe to " + (camera ? "camera" : "position2d") +
                           ":0 on " + where(peer) + ": " + cause);
        // The open request went out as the captures show it.
        const auto got = peer.received();
        // At least two messages: the data-mode request of the handshake at index 0 and the open at
        // index 1. The assertion guards that index.
        ASSERT_GE(got.size(), 2u);
        const Received& open = got[1];
        EXPECT_EQ(open.header.interf, kPlayerInterface);
        EXPECT_EQ(open.header.subtype, kPlayerReqDev);
        // The open is addressed to the player interface; the device wanted is named in the body,
        // so the body has to be decoded to tell a camera from a position device.
        const DeviceRequest d = decodeDeviceRequest(open.body.data(), open.body.size());
        EXPECT_EQ(d.interf, camera ? kCameraInterface : kPosition2dInterface);
        EXPECT_EQ(d.access, kAccessOpen);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Subscribe,
    ::testing::Values(
        SubscribeCase{"nackWithBody",
                      [](const Received& r) {
                          // A refusal that also carries a device body with an access value. The
                          // text must name the NACK, so the type of the message is judged before
                          // its body.
                          const DeviceRequest d = decodeDeviceRequest(r.body.data(), r.body.size());
                          return deviceReply(kNack, d.interf, d.index, kAccessError, "");
                      },
                      "got NACK from request player:0:request:3"},
        SubscribeCase{"ackWithAccessError",
                      [](const Received& r) {
                          // The message is an ACK, so nothing but the access value in its body
                          // tells that the device was refused. Taking the ACK alone for success
                          // would leave a proxy without a device.
                          const DeviceRequest d = decodeDeviceRequest(r.body.data(), r.body.size());
                          return deviceReply(kAck, d.interf, d.index, kAccessError);
                      },
                      "access not granted (access 3)"},
        SubscribeCase{"ackWithEmptyBody",
                      [](const Received&) { return ack(kPlayerInterface, 0, kPlayerReqDev); },
                      "malformed message from %s: body too short for u32 (0 bytes left, 4 needed)"},
        SubscribeCase{
            "ackForAnotherDevice",
            [](const Received&) { return deviceReply(kAck, kPosition2dInterface, 7, kAccessOpen); },
            "reply to request player:0:request:3 does not match it"},
        SubscribeCase{"replyToAnotherRequest",
                      [](const Received&) { return ack(kPlayerInterface, 0, kPlayerReqData); },
                      "reply to request player:0:request:3 does not match it"},
        SubscribeCase{"closed", nullptr, "connection to %s closed by the server"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Subscribe, GrantForAnotherDeviceGivesTheLinkUp)
{
    // The real grant may still follow, and would answer the next open.
    ScriptedPeer peer;
    // The wrong grant differs only in its index, 7 instead of 0. The right grant is sent straight
    // after it and lies ready in the stream when the second open is made.
    peer.handshake()
        .answer([](const Received&) { return deviceReply(kAck, kPosition2dInterface, 7, 1); })
        .send(deviceReply(kAck, kPosition2dInterface, 0, kAccessOpen))
        .serve();
    peer.start();
    auto client = connectTo(peer);
    const std::string fun = "Position2dProxy::Position2dProxy()(-1) : could not subscribe to "
                            "position2d:0 on " +
                            where(peer) + ": ";
    // The first open reports the mismatch itself.
    EXPECT_EQ(errorOf([&] { Position2dProxy p(client.get(), 0); }),
              fun + "reply to request player:0:request:3 does not match it");
    // The second open must not be satisfied by the grant that is still in the stream. The link was
    // given up by the first failure, and the text says why, naming the request that went wrong.
    EXPECT_EQ(errorOf([&] { Position2dProxy p(client.get(), 0); }),
              fun + "connection to " + where(peer) +
                  " given up: the reply to request player:0:request:3 did not match it");
}

TEST(Subscribe, GrantedOpenStoresDriverAndClosesOnDestruction)
{
    ScriptedPeer peer;
    // Two grants: the first answers the open, the second the close that the proxy sends when it is
    // destroyed.
    peer.handshake().answer(grant).answer(grant).silent();
    peer.start();
    auto client = connectTo(peer);
    {
        // The inner block destroys the proxy while the client still lives, which is what lets its
        // close request go out.
        Position2dProxy pos(client.get(), 0);
        // The driver name comes from the body of the grant and is kept by the proxy.
        EXPECT_EQ(pos.GetDriverName(), "stage");
        EXPECT_EQ(pos.GetInterface(), kPosition2dInterface);
        EXPECT_EQ(pos.GetIndex(), 0u);
    }
    // Three messages: data mode, open and close, the last one at index 2.
    ASSERT_TRUE(peer.waitReceived(3));
    const Received close = peer.received()[2];
    const DeviceRequest d = decodeDeviceRequest(close.body.data(), close.body.size());
    EXPECT_EQ(d.interf, kPosition2dInterface);
    EXPECT_EQ(d.access, kAccessClose);
}

// --- motor power and velocity ---------------------------------------------------------

struct MotorCase
{
    // Like SubscribeCase, but for a request on a device that is already open; the peer grants the
    // open before the row's reply comes into play.
    const char* name;
    std::function<std::vector<uint8_t>(const Received&)> reply; // empty: close instead
    std::string description;
};

class MotorRequest : public ::testing::TestWithParam<MotorCase>
{
};

TEST_P(MotorRequest, FailureThrows)
{
    const MotorCase& c = GetParam();
    ScriptedPeer peer;
    peer.handshake().answer(grant);
    // An empty function again means that the peer closes instead of replying. The answering rows
    // go on serving, so the proxy's close request at the end gets its reply.
    if (c.reply)
        peer.answer(c.reply).serve();
    else
        peer.expect().closeConnection();
    peer.start();
    auto client = connectTo(peer);
    Position2dProxy pos(client.get(), 0);
    const std::string want = withWhere(c.description, peer);
    // The proxy itself was built without error, so the failure belongs to the request alone and is
    // reported under the name of the method.
    EXPECT_EQ(errorOf([&] { pos.SetMotorEnable(true); }),
              "Position2dProxy::SetMotorEnable()(-1) : " + want);
}

// The requests are named interface:index:request:subtype, so position2d:0:request:2 is the motor
// request of device 0.
INSTANTIATE_TEST_SUITE_P(
    Table, MotorRequest,
    ::testing::Values(MotorCase{"nack",
                                [](const Received& r) {
                                    return nack(r.header.interf, r.header.index, r.header.subtype);
                                },
                                "got NACK from request position2d:0:request:2"},
                      MotorCase{"ackOfAnotherSubtype",
                                [](const Received&) {
                                    // An ACK for the right device, but of a geometry request.
                                    // Accepting it would report motor power as switched on without
                                    // an answer to that question.
                                    return ack(kPosition2dInterface, 0, kPosition2dReqGetGeom);
                                },
                                "reply to request position2d:0:request:2 does not match it"},
                      MotorCase{"closed", nullptr, "connection to %s closed by the server"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Session, CaptureSequenceGoesOutByteForByte)
{
    // The client calls of the position2d+camera capture; every message we send must equal
    // the captured one but for the timestamp and the port in the robot field.
    const auto capture = wire::loadCapture("a-position2d-camera");
    ScriptedPeer peer;
    // The script follows the client's calls: data mode, open position, motor, open camera, two
    // velocity commands that get no reply, the data request, and two closes. An order of calls
    // that differs would meet the wrong answer.
    peer.handshake()
        .answer(grant)
        .answer(ackIt)
        .answer(grant)
        .expect()
        .expect()
        .answer([&](const Received&) {
            // the capture's own round: ACK, two frames, position data, SYNCH
            std::vector<uint8_t> out;
            // These numbers count the captured messages from 1, hence n - 1. All five go out as
            // one reply to the data request.
            for (int n : {9, 14, 15, 16, 17})
                out = concat({out, capture[size_t(n - 1)].bytes});
            return out;
        })
        .answer(grant)
        .answer(grant)
        .silent();
    peer.start();
    {
        // The order of declaration matters: the objects are destroyed in reverse, so the camera
        // closes first, then the position device, then the connection, as in the capture's
        // messages 18 and 20.
        auto client = connectTo(peer);
        Position2dProxy pos(client.get(), 0);
        pos.SetMotorEnable(true);
        client->ReadIfWaiting();
        CameraProxy cam(client.get(), 0);
        pos.SetSpeed(0.1, 0, 1.5707963267948966);
        pos.SetSpeed(0, 0, 0);
        client->Read();
        // The frame comes from the captured bytes: 32 x 24 pixels of 3 bytes make 2304.
        EXPECT_EQ(cam.GetWidth(), 32u);
        EXPECT_EQ(cam.GetHeight(), 24u);
        EXPECT_EQ(cam.GetImageSize(), 2304u);
        EXPECT_DOUBLE_EQ(pos.GetXPos(), -6.925421004724065);
        EXPECT_DOUBLE_EQ(pos.GetXSpeed(), 0.1);
        EXPECT_DOUBLE_EQ(pos.GetYawSpeed(), 1.5707963267948966);
        EXPECT_TRUE(cam.IsFresh());
    }
    // Nine messages: the data mode, two opens, the motor request, two commands, the data request
    // and two closes. The closes are sent by the destructors, so the wait comes after the block.
    ASSERT_TRUE(peer.waitReceived(9)) << peer.problem();
    // ReadIfWaiting() sends no data request; Read() sends it (message 8) instead.
    std::vector<std::vector<uint8_t>> want;
    // The captured data request, message 8, moves behind the commands 12 and 13, because here
    // Read() is what sends it. All other messages keep their captured order.
    for (int n : {2, 4, 6, 10, 12, 13, 8, 18, 20})
        want.push_back(capture[size_t(n - 1)].bytes);
    const auto got = peer.received();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("client message " + std::to_string(i));
        // Copies, because the fields that legitimately differ are blanked or replaced before the
        // comparison.
        std::vector<uint8_t> g = got[i].bytes, w = want[i];
        ASSERT_EQ(g.size(), w.size());
        std::fill(g.begin() + 24, g.begin() + 32, 0);
        std::fill(w.begin() + 24, w.begin() + 32, 0);
        // The four bytes at offset 4 are the robot field, which holds the server's port. Only
        // where the capture has its own port, 6665, is the peer's put in; any other value is
        // compared as captured.
        if (getU32(w.data() + 4) == 6665)
            putU32(w.data() + 4, peer.port());
        EXPECT_EQ(g, w);
    }
    EXPECT_EQ(peer.problem(), "");
}

TEST(Session, ServerClosingMidSessionFailsTheNextSetSpeed)
{
    ScriptedPeer peer;
    peer.handshake().answer(grant).closeConnection();
    peer.start();
    auto client = connectTo(peer);
    Position2dProxy pos(client.get(), 0);
    // Waits until the peer has closed. Without it the command could leave before the close and
    // succeed, and the result would depend on timing.
    ASSERT_TRUE(peer.waitDone());
    const std::string want =
        "Position2dProxy::SetSpeed()(-1) : connection to " + where(peer) + " closed by the server";
    // TCP itself would accept a first send after the other side has closed. The layer must notice
    // the close and report it on this very command, not on a later one.
    EXPECT_EQ(errorOf([&] { pos.SetSpeed(0.1, 0, 0); }), want);
    EXPECT_EQ(errorOf([&] { pos.SetSpeed(0, 0, 0); }), want); // and stays failed
    // Another method on the same link gives the same cause under its own name: the failure belongs
    // to the link, not to the call that found it.
    EXPECT_EQ(errorOf([&] { client->ReadIfWaiting(); }),
              "PlayerClient::ReadIfWaiting()(-1) : connection to " + where(peer) +
                  " closed by the server");
}

// --- link health ------------------------------------------------------------------------

TEST(Link, KeepaliveAndUserTimeoutAreSetOnTheSocket)
{
    ScriptedPeer peer;
    peer.handshake().silent();
    peer.start();
    auto client = connectTo(peer);
    // The socket belongs to the client; this is a borrowed descriptor, valid only while the client
    // lives.
    const int fd = detail::ClientImpl::of(*client).sock.get();
    auto option = [fd](int level, int name) {
        // Starts at -1, which none of the expected values equals, so a getsockopt() that writes
        // nothing cannot pass by accident.
        int value = -1;
        socklen_t len = sizeof value;
        EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 20);
    // This option counts milliseconds, the keepalive ones seconds: 20 probes one second apart and
    // 20000 ms both come to about 20 s, so an idle link and one with unsent data are given up
    // after a similar time.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
    // Retransmissions at least every 3 s, where the kernel (6.15 and later) can.
    int rtoMax = -1;
    socklen_t len = sizeof rtoMax;
    // A kernel that does not know the option makes the call fail, and then there is nothing to
    // compare.
    if (::getsockopt(fd, IPPROTO_TCP, 44 /* TCP_RTO_MAX_MS */, &rtoMax, &len) == 0) {
        EXPECT_EQ(rtoMax, 3000);
    }
}

// --- reading --------------------------------------------------------------------------

TEST(Read, DataBeforeTheAckIsKeptAndDelivered)
{
    // The order of the b-...-data-before-ack capture: DATA, DATA, then the motor ACK.
    const auto capture = wire::loadCapture("b-position2d-no-camera-data-before-ack");
    ScriptedPeer peer;
    peer.handshake()
        .answer(grant)
        .answer([&](const Received&) {
            // Messages 7, 8 and 9 of the capture in one write: two of data and then the ACK. The
            // motor request must read past both to find its reply.
            return concat({capture[6].bytes, capture[7].bytes, capture[8].bytes});
        })
        .serve();
    peer.start();
    auto client = connectTo(peer);
    Position2dProxy pos(client.get(), 0);
    pos.SetMotorEnable(true);
    // The data that came in during the request is only queued; a request does not change what the
    // proxies show. This lets a caller rely on the values staying put until it reads.
    EXPECT_FALSE(pos.IsValid());
    client->ReadIfWaiting();
    // ReadIfWaiting() delivers from the queue, although nothing new has come through the socket
    // since the request ended.
    EXPECT_TRUE(pos.IsValid());
    EXPECT_DOUBLE_EQ(pos.GetXPos(), -6.946);
    EXPECT_DOUBLE_EQ(pos.GetYPos(), -6.947);
    EXPECT_DOUBLE_EQ(pos.GetYaw(), 0.7853981633974483);
    EXPECT_DOUBLE_EQ(pos.GetDataTime(), 155.4);
    // ReadIfWaiting() sends nothing.
    EXPECT_EQ(peer.received().size(), 3u);
}

// What the peer does once it has answered the data request.
enum class AfterRound
{
    Serve, // answers what else comes
    Flood, // sends the given message again and again
    Close, // closes the connection
};

struct RoundCase
{
    // One way for a data round to run. The peer answers the data request with the row's bytes and
    // then goes on as the row says.
    const char* name;
    std::function<std::vector<uint8_t>(const Received&)> round;
    std::string description; // "" = no error
    AfterRound after = AfterRound::Serve;
    std::vector<uint8_t> flood = {};
    // Set where valid data came before the failure: it must have reached the proxy although Read()
    // throws.
    std::optional<double> xPos = {}; // the position delivered despite the error
};

class Round : public ::testing::TestWithParam<RoundCase>
{
};

TEST_P(Round, EndsAsTheServerSays)
{
    const RoundCase& c = GetParam();
    ScriptedPeer peer;
    peer.handshake().answer(grant).answer(c.round);
    // The last step of the script. For a round without SYNCH it decides how the wait ends: by the
    // time bound when nothing more comes or data keeps flooding in, or by the close.
    switch (c.after) {
    case AfterRound::Serve:
        peer.serve();
        break;
    case AfterRound::Flood:
        peer.flood(c.flood);
        break;
    case AfterRound::Close:
        peer.closeConnection();
        break;
    }
    peer.start();
    auto client = connectTo(peer);
    // On the heap beside the client, so that the flood row can let the client go first. In the
    // other rows the proxy is destroyed first and sends its close.
    auto pos = std::make_unique<Position2dProxy>(client.get(), 0);
    const std::string want = withWhere(c.description, peer);
    EXPECT_EQ(errorOf([&] { client->Read(); }), want);
    if (c.xPos) {
        EXPECT_DOUBLE_EQ(pos->GetXPos(), *c.xPos);
    }
    // The third message, after the data mode and the open, is the data request that Read() sends.
    // It carries no body: the request itself is the whole message.
    ASSERT_TRUE(peer.waitReceived(3));
    const Received req = peer.received()[2];
    EXPECT_EQ(req.header.interf, kPlayerInterface);
    EXPECT_EQ(req.header.type, kRequest);
    EXPECT_EQ(req.header.subtype, kPlayerReqData);
    EXPECT_EQ(req.header.size, 0u);
    // Once the client is gone the proxy is detached and its destructor sends nothing, so nothing
    // waits for a reply behind the flood.
    if (c.after == AfterRound::Flood)
        client.reset(); // the flood would bury the reply to a close request
}

INSTANTIATE_TEST_SUITE_P(
    Table, Round,
    ::testing::Values(
        RoundCase{
            "ackDataSynch",
            [](const Received& r) {
                // The arguments are x, y, heading, forward speed, side speed, turn rate, stall and
                // the timestamp; PositionStreamOperator prints the first seven in that order. A
                // complete round is the ACK, any data, and a SYNCH that ends it.
                return concat({ackIt(r), positionState(1, 2, 0.5, 0, 0, 0, false, 10), synch()});
            },
            ""},
        RoundCase{
            "dataBeforeAck",
            [](const Received& r) {
                // The server may send data between taking the request and acknowledging it. That
                // data belongs to the round, so this row must not fail for lack of data.
                return concat({positionState(1, 2, 0.5, 0, 0, 0, false, 10), ackIt(r), synch()});
            },
            ""},
        RoundCase{"dataForNoProxyIsDropped",
                  [](const Received& r) {
                      // No camera proxy exists here. The frame has to be read and dropped without
                      // disturbing the position data before it or the SYNCH behind it.
                      return concat({ackIt(r), positionState(1, 2, 0.5, 0, 0, 0, false, 10),
                                     cameraFrame(1, 1, 24, kCameraFormatRgb888, 0, {1, 2, 3}, 10),
                                     synch()});
                  },
                  ""},
        RoundCase{"synchWithoutData",
                  [](const Received& r) {
                      // A round that ends without a single data message is an error, so a caller
                      // of Read() can count on something new after a normal return.
                      return concat({ackIt(r), synch()});
                  },
                  "PlayerClient::Read()(-1) : No data received with SYNC"},
        RoundCase{"overflow",
                  [](const Received& r) {
                      // There is data in this round, so the error can only come from the subtype
                      // of the SYNCH and not from the rule about empty rounds.
                      return concat({ackIt(r), positionState(1, 2, 0.5, 0, 0, 0, false, 10),
                                     synch(kPlayerSynchOverflow, {0, 0, 0, 7})});
                  },
                  "PlayerClient::Read()(-1) : Overflow on server"},
        RoundCase{"nackToDataRequest",
                  [](const Received& r) {
                      // A refused data request ends the Read() at once; there is no round to wait
                      // for.
                      return nack(r.header.interf, r.header.index, r.header.subtype);
                  },
                  "PlayerClient::Read()(-1) : got NACK from request player:0:request:4"},
        RoundCase{"malformedState",
                  [](const Received& r) {
                      // The message is framed correctly and only its body is too short. The reader
                      // can step over it to the SYNCH, so the link survives, unlike with a bad
                      // size in the header.
                      return concat(
                          {ackIt(r),
                           data(kPosition2dInterface, 0, kPosition2dDataState, {0, 0, 0, 1}, 10),
                           synch()});
                  },
                  "PlayerClient::Read()(-1) : malformed message from %s: position2d state: "
                  "body of 4 bytes, expected 52"},
        RoundCase{"oversizedHeader",
                  [](const Received& r) {
                      std::vector<uint8_t> huge = positionState(1, 2, 0.5, 0, 0, 0, false, 10);
                      // The size field is the four bytes at offset 36 of the header. One above the
                      // limit of 33554432 is the smallest size that must be refused.
                      putU32(huge.data() + 36, kMaxBodySize + 1);
                      return concat({ackIt(r), huge});
                  },
                  "PlayerClient::Read()(-1) : malformed message from %s: message size 33554433 "
                  "exceeds the limit of 33554432 bytes"},
        RoundCase{"dataWithoutSynchTimesOut",
                  [](const Received& r) {
                      // The peer keeps the connection open but sends no SYNCH, so only the time
                      // bound ends the call. The position, x = 1, was delivered when it arrived.
                      return concat({ackIt(r), positionState(1, 2, 0.5, 0, 0, 0, false, 10)});
                  },
                  "PlayerClient::Read()(-1) : timed out waiting for data from %s",
                  AfterRound::Serve,
                  {},
                  1.0},
        RoundCase{"endlessDataWithoutSynchTimesOut", ackIt,
                  "PlayerClient::Read()(-1) : timed out waiting for data from %s",
                  AfterRound::Flood, positionState(1, 2, 0.5, 0, 0, 0, false, 10), 1.0},
        RoundCase{"serverClosesInTheRound",
                  [](const Received& r) {
                      // The same bytes as in the timeout row, followed by a close: the call ends
                      // at once with the close as its cause, and the data that came before still
                      // counts.
                      return concat({ackIt(r), positionState(1, 2, 0.5, 0, 0, 0, false, 10)});
                  },
                  "PlayerClient::Read()(-1) : connection to %s closed by the server",
                  AfterRound::Close,
                  {},
                  1.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Read, NackedDataModeLeavesPushModeAndReadsOneData)
{
    ScriptedPeer peer;
    // banner() instead of handshake(), so that the data-mode request can be refused. The refusal
    // does not fail the connect; the client stays in push mode, in which the server sends data
    // unasked.
    peer.banner()
        .answer([](const Received& r) {
            return nack(r.header.interf, r.header.index, r.header.subtype);
        })
        .answer(grant)
        .send(positionState(3, 4, 0.25, 0, 0, 0, true, 20))
        .serve();
    peer.start();
    auto client = connectTo(peer);
    Position2dProxy pos(client.get(), 0);
    // In push mode there are no rounds: Read() returns after one data message, with no SYNCH to
    // wait for. Waiting for one would run into the time bound here.
    client->Read();
    EXPECT_DOUBLE_EQ(pos.GetXPos(), 3);
    EXPECT_TRUE(pos.GetStall());
    // No data request in PUSH mode.
    EXPECT_EQ(peer.received().size(), 2u);
}

// --- camera ---------------------------------------------------------------------------

namespace {

// A client with a camera proxy whose first Read() delivers aRound (then a SYNCH).
struct CameraSession
{
    explicit CameraSession(std::vector<uint8_t> aFrames)
    {
        // The open is granted first, then the data request gets the frames. Whatever follows, such
        // as the camera's close request, is answered by serve().
        peer.handshake()
            .answer(grant)
            .answer([frames = std::move(aFrames)](const Received& r) {
                // The frames were moved into the function object because the peer calls it at the
                // first Read(), long after the constructor's argument is gone.
                return concat({ackIt(r), frames, synch()});
            })
            .serve();
        peer.start();
        client = connectTo(peer);
        camera = std::make_unique<CameraProxy>(client.get(), 0);
    }
    // The camera goes first, while there is still a connection for its close request.
    ~CameraSession()
    {
        camera.reset();
        client.reset();
    }
    // Declared first, so it is destroyed last and is still there to answer when the client and the
    // camera go.
    ScriptedPeer peer;
    std::unique_ptr<PlayerClient> client;
    std::unique_ptr<CameraProxy> camera;
};

// Joins the text head of a PPM file with its raw pixels, so the table rows can show the two parts
// separately.
std::vector<uint8_t> ppm(const std::string& aHead, const std::vector<uint8_t>& aPixels)
{
    return concat({bytesOf(aHead), aPixels});
}

} // namespace

// One raw frame as it comes over the wire and the complete file expected from it, head included.
struct PpmCase
{
    const char* name;
    uint32_t width, height, bpp, format;
    std::vector<uint8_t> image;
    std::vector<uint8_t> file;
};

class Ppm : public ::testing::TestWithParam<PpmCase>
{
};

TEST_P(Ppm, FrameIsStoredAsP6)
{
    const PpmCase& c = GetParam();
    TempDir dir("tovrin-client");
    CameraSession s(cameraFrame(c.width, c.height, c.bpp, c.format, 0, c.image, 10));
    s.client->Read();
    s.camera->SaveFrame(dir.path() + "/camera", 4);
    // The whole listing is compared, not just the presence of the file, so a temporary file left
    // behind would fail the test.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"camera0000.ppm"});
    EXPECT_EQ(fileBytes(dir.path() + "/camera0000.ppm"), c.file);
}

// Every format ends up as 8-bit RGB. Grey values are repeated three times. Of a 16-bit grey the
// first, high byte is kept: 12 34 gives 12. RGB565 is scaled up to the full range: 84 10 holds red
// 16, green 32 and blue 16, which become 84, 82 and 84, while a full 31 or 63 becomes ff.
INSTANTIATE_TEST_SUITE_P(
    Table, Ppm,
    ::testing::Values(
        // red, green, blue, white: the worked example's 23 bytes
        PpmCase{"rgb888",
                2,
                2,
                24,
                kCameraFormatRgb888,
                {0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff, 0xff, 0xff, 0xff},
                {0x50, 0x36, 0x0a, 0x32, 0x20, 0x32, 0x0a, 0x32, 0x35, 0x35, 0x0a, 0xff,
                 0,    0,    0,    0xff, 0,    0,    0,    0xff, 0xff, 0xff, 0xff}},
        PpmCase{"mono8",
                3,
                1,
                8,
                kCameraFormatMono8,
                {0x00, 0x80, 0xff},
                ppm("P6\n3 1\n255\n", {0, 0, 0, 0x80, 0x80, 0x80, 0xff, 0xff, 0xff})},
        PpmCase{"mono16",
                2,
                1,
                16,
                kCameraFormatMono16,
                {0x12, 0x34, 0xfe, 0x01},
                ppm("P6\n2 1\n255\n", {0x12, 0x12, 0x12, 0xfe, 0xfe, 0xfe})},
        PpmCase{"rgb565",
                2,
                2,
                16,
                kCameraFormatRgb565,
                {0xf8, 0x00, 0x07, 0xe0, 0x00, 0x1f, 0x84, 0x10},
                ppm("P6\n2 2\n255\n", {0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff, 0x84, 0x82, 0x84})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Camera, JpegFrameIsStoredAsItsOwnBytes)
{
    // Only the markers are real: FF D8 at the start and FF D9 at the end. The bytes between are no
    // picture, which is enough because the layer stores the data without decoding it.
    const std::vector<uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 0xff, 0xd9};
    TempDir dir("tovrin-client");
    CameraSession s(cameraFrame(32, 24, 24, kCameraFormatRgb888, kCameraCompressionJpeg, jpeg, 10));
    s.client->Read();
    s.camera->SaveFrame(dir.path() + "/camera", 4);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"camera0000.jpg"});
    EXPECT_EQ(fileBytes(dir.path() + "/camera0000.jpg"), jpeg);
    std::ostringstream os;
    os << *s.camera;
    // The third column is the rate. With a single frame it is taken against time 0: 1 / (10 - 0) =
    // 0.1. The last column says that the image is compressed and stays empty for raw frames.
    EXPECT_EQ(os.str(), "32\t24\t0.1\t10\tcompressed");
}

TEST(Camera, StreamOperatorShowsRateFromTheLastTwoFrames)
{
    const std::vector<uint8_t> px = {1, 2, 3};
    // Both frames come in one round, half a second apart by their own timestamps; the rate is
    // computed from those and not from the time of arrival.
    CameraSession s(concat({cameraFrame(1, 1, 24, kCameraFormatRgb888, 0, px, 1700000000.0),
                            cameraFrame(1, 1, 24, kCameraFormatRgb888, 0, px, 1700000000.5)}));
    std::ostringstream before;
    before << *s.camera;
    // Before any frame both times are 0, so the rate is 1 / 0, printed as inf. The operator must
    // cope with this state.
    EXPECT_EQ(before.str(), "0\t0\tinf\t0\t");
    s.client->Read();
    std::ostringstream after;
    after << *s.camera;
    // 1 / 0.5 gives 2 frames a second. The timestamp is shortened to 1.7e+09 by the stream's
    // default of six significant digits.
    EXPECT_EQ(after.str(), "1\t1\t2\t1.7e+09\t");
    std::ostringstream precise;
    // The operator follows the precision of the stream it is given: with 12 digits the timestamp
    // appears in full.
    precise.precision(12);
    precise << *s.camera;
    EXPECT_EQ(precise.str(), "1\t1\t2\t1700000000.5\t");
}

TEST(Camera, BadFrameFailsTheReadThatReceivedIt)
{
    // 2x2x24 needs 12 bytes; 11 arrive.
    CameraSession s(cameraFrame(2, 2, 24, kCameraFormatRgb888, 0, std::vector<uint8_t>(11, 7), 10));
    // The mismatch is found when the frame is read, so a frame that gets stored can be converted
    // without running past its bytes.
    EXPECT_EQ(errorOf([&] { s.client->Read(); }),
              "PlayerClient::Read()(-1) : malformed message from " + where(s.peer) +
                  ": camera frame of 2x2x24 bits carries 11 image bytes, expected 12");
    // The bad frame was not stored, so there is still nothing to save. The directory does not
    // exist either, yet the text names the missing frame: that check comes before any file is
    // touched.
    EXPECT_EQ(errorOf([&] { s.camera->SaveFrame("/nonexistent/camera"); }),
              "CameraProxy::SaveFrame()(-1) : no camera frame received yet");
}

TEST(Camera, PositionStreamOperator)
{
    ScriptedPeer peer;
    peer.handshake()
        .answer(grant)
        .answer([](const Received& r) {
            return concat(
                {ackIt(r), positionState(1, 2, 0.5, 0.1, 0, 1.5707963267948966, true, 3), synch()});
        })
        .serve();
    peer.start();
    auto client = connectTo(peer);
    Position2dProxy pos(client.get(), 0);
    client->Read();
    std::ostringstream os;
    os << pos;
    // The head line names interface 4 and index 0. The turn rate of pi / 2 appears as 1.5708 at
    // the default precision, and a stall as 1.
    EXPECT_EQ(os.str(), "#Position2D (4:0)\n#xpos\typos\ttheta\tspeed\tsidespeed\tturn\tstall\n"
                        "1 2 0.5 0.1 0 1.5708 1\n");
}

// --- SaveFrame naming and safety --------------------------------------------------------

struct NameCase
{
    const char* name;
    // The least number of digits: shorter numbers get leading zeros, longer ones are written in
    // full.
    uint32_t width;
    int existing; // files camera<0..existing-1> (padded) made beforehand
    std::string expected;
};

class FrameNames : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(FrameNames, NumberIsPaddedAndNeverTruncated)
{
    const NameCase& c = GetParam();
    TempDir dir("tovrin-client");
    // Each pass creates an empty file and closes it at once. These occupy the numbers below the
    // one that the snapshot must take.
    for (int i = 0; i < c.existing; ++i)
        std::ofstream(dir.path() + "/camera" + detail::paddedNumber(uint32_t(i), c.width) + ".ppm");
    CameraSession s(cameraFrame(1, 1, 24, kCameraFormatRgb888, 0, {1, 2, 3}, 10));
    s.client->Read();
    s.camera->SaveFrame(dir.path() + "/camera", c.width);
    EXPECT_TRUE(exists(dir.path() + "/" + c.expected)) << c.expected;
    // One file more than before: the snapshot took a free number, and neither replaced a file nor
    // left another one beside it.
    EXPECT_EQ(dir.entries().size(), size_t(c.existing) + 1); // no temporary left behind
}

// The width is a minimum. With 0 to 9 taken and width 1 the next file is camera10, two digits;
// cutting it to one would give camera1 or camera0, which exist. Width 0 still prints one digit.
INSTANTIATE_TEST_SUITE_P(Table, FrameNames,
                         ::testing::Values(NameCase{"width4", 4, 0, "camera0000.ppm"},
                                           NameCase{"width0", 0, 0, "camera0.ppm"},
                                           NameCase{"width1After10", 1, 10, "camera10.ppm"},
                                           NameCase{"width2After100", 2, 100, "camera100.ppm"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SaveFrame, PaddingIgnoresTheLocale)
{
    // The global locale is replaced for the whole process, so the old one is kept and put back
    // further down; other tests compare printed numbers.
    const std::locale previous = std::locale::global(std::locale::classic());
    bool grouped = false;
    // Takes the first of these locales that is installed. The last has no digit grouping but lets
    // the test run on a bare system.
    for (const char* name : {"en_US.UTF-8", "en_US.utf8", "de_DE.UTF-8", "C.UTF-8"}) {
        try {
            // The constructor throws std::runtime_error for a locale that is not installed, and
            // the loop goes on to the next name.
            std::locale::global(std::locale(name));
            ::setlocale(LC_ALL, name);
            std::ostringstream probe;
            // A new stream takes over the global locale, so 1000 comes out as "1,000" or "1.000"
            // where it groups digits. This tells whether the test can show anything on this
            // machine.
            probe << 1000;
            grouped = probe.str() != "1000";
            break;
        } catch (const std::runtime_error&) {
        }
    }
    // File names must not depend on the user's settings: a separator in the number would make a
    // different name and break the search for the next free one.
    EXPECT_EQ(detail::paddedNumber(1000, 4), "1000");
    EXPECT_EQ(detail::paddedNumber(1234567, 4), "1234567");
    EXPECT_EQ(detail::paddedNumber(7, 6), "000007");
    EXPECT_EQ(detail::paddedNumber(0, 0), "0");
    EXPECT_EQ(detail::paddedNumber(4294967295u, 12), "004294967295");

    TempDir dir("tovrin-client");
    // Takes the numbers 0 to 999, so that the snapshot gets 1000, the first number in which a
    // grouping separator could appear.
    for (int i = 0; i < 1000; ++i)
        std::ofstream(dir.path() + "/camera" + detail::paddedNumber(uint32_t(i), 4) + ".ppm");
    {
        CameraSession s(cameraFrame(1, 1, 24, kCameraFormatRgb888, 0, {1, 2, 3}, 10));
        s.client->Read();
        s.camera->SaveFrame(dir.path() + "/camera", 4);
    }
    // Restored before the last checks, and outside the block, so that the session has already done
    // its work under the other locale.
    std::locale::global(previous);
    ::setlocale(LC_ALL, "C");
    EXPECT_TRUE(exists(dir.path() + "/camera1000.ppm"));
    // Without a grouping locale the checks above pass trivially; the note in the output makes that
    // visible.
    if (!grouped)
        std::cout << "note: no locale with digit grouping is installed here\n";
}

TEST(SaveFrame, NeverOverwritesAnExistingFile)
{
    TempDir dir("tovrin-client");
    // Content that no frame would produce, so an overwritten file shows at once.
    const std::vector<uint8_t> keep = bytesOf("an earlier snapshot");
    {
        std::ofstream f(dir.path() + "/camera0000.ppm", std::ios::binary);
        f.write(reinterpret_cast<const char*>(keep.data()), std::streamsize(keep.size()));
    }
    CameraSession s(cameraFrame(1, 1, 24, kCameraFormatRgb888, 0, {1, 2, 3}, 10));
    s.client->Read();
    // Two snapshots with number 0000 taken: the first skips to 0001, the second goes to 0002.
    s.camera->SaveFrame(dir.path() + "/camera", 4);
    s.camera->SaveFrame(dir.path() + "/camera", 4);
    EXPECT_EQ(fileBytes(dir.path() + "/camera0000.ppm"), keep);
    EXPECT_EQ(fileBytes(dir.path() + "/camera0001.ppm"), ppm("P6\n1 1\n255\n", {1, 2, 3}));
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"camera0000.ppm", "camera0001.ppm", "camera0002.ppm"}));
}

TEST(SaveFrame, UnwritableDirectoryThrowsAndLeavesNothing)
{
    TempDir dir("tovrin-client");
    CameraSession s(cameraFrame(1, 1, 24, kCameraFormatRgb888, 0, {1, 2, 3}, 10));
    s.client->Read();
    // The parent directory does not exist, so creating the file fails with ENOENT, and the text
    // ends with the system's own words for it.
    const std::string missing = dir.path() + "/missing/camera";
    EXPECT_EQ(errorOf([&] { s.camera->SaveFrame(missing, 4); }),
              "CameraProxy::SaveFrame()(-1) : could not write " + missing +
                  "0000.ppm: No such file or directory");
    // Root may write to a directory without write permission, so the second half would fail under
    // root and is left out there. The mode is set back afterwards: the last snapshot needs to
    // write, and the directory has to be emptied at the end.
    if (::geteuid() != 0) {
        ::chmod(dir.path().c_str(), 0500);
        EXPECT_EQ(errorOf([&] { s.camera->SaveFrame(dir.path() + "/camera", 4); }),
                  "CameraProxy::SaveFrame()(-1) : could not write " + dir.path() +
                      "/camera0000.ppm: Permission denied");
        ::chmod(dir.path().c_str(), 0700);
    }
    // Neither an unfinished picture nor a temporary file may remain after a failure.
    EXPECT_TRUE(dir.entries().empty());
    // A failed write does not use up its number.
    s.camera->SaveFrame(dir.path() + "/camera", 4);
    // The earlier failures did not advance the counter, so the first successful snapshot still
    // gets 0000.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"camera0000.ppm"});
}

TEST(SaveFrame, UnsupportedFormatThrowsAndLeavesNothing)
{
    TempDir dir("tovrin-client");
    // Format 3 with 32 bits. The four bytes agree with the frame's size, so the frame passes the
    // check on arrival and only the conversion refuses it.
    CameraSession s(cameraFrame(1, 1, 32, 3, 0, {1, 2, 3, 4}, 10));
    s.client->Read();
    // Reading such a frame is no error; the failure comes only when a file is asked for, and
    // before one is created.
    EXPECT_EQ(errorOf([&] { s.camera->SaveFrame(dir.path() + "/camera", 4); }),
              "CameraProxy::SaveFrame()(-1) : unsupported image format 3");
    EXPECT_TRUE(dir.entries().empty());
}

// --- lifetime, bounds and allocation ------------------------------------------------------

TEST(Lifetime, ClientDestroyedBeforeItsProxies)
{
    ScriptedPeer peer;
    peer.handshake().answer(grant).answer(grant).serve();
    peer.start();
    auto client = connectTo(peer);
    auto pos = std::make_unique<Position2dProxy>(client.get(), 0);
    auto cam = std::make_unique<CameraProxy>(client.get(), 0);
    // From here on the proxies have no client. They were told of its end, so they hold no dangling
    // pointer and report the loss instead of using it.
    client.reset();
    EXPECT_TRUE(peer.waitClientClosed());
    EXPECT_EQ(errorOf([&] { pos->SetSpeed(0.1, 0); }),
              "Position2dProxy::SetSpeed()(-1) : the client of position2d:0 no longer exists");
    EXPECT_EQ(errorOf([&] { pos->SetMotorEnable(false); }),
              "Position2dProxy::SetMotorEnable()(-1) : the client of position2d:0 no longer "
              "exists");
    // What a proxy keeps for itself stays readable without the client: the driver name from the
    // grant, and 0 for the width, since no frame ever came.
    EXPECT_EQ(pos->GetDriverName(), "stage");
    EXPECT_EQ(cam->GetWidth(), 0u);
    pos.reset();
    cam.reset();
    // The data mode and the two opens. The proxies were destroyed after the connection had gone,
    // so they had no way to send a close and did not try.
    EXPECT_EQ(peer.received().size(), 3u); // no close requests from detached proxies
}

TEST(Lifetime, ProxiesDestroyedFirstCloseTheirDevices)
{
    ScriptedPeer peer;
    peer.handshake().serve();
    peer.start();
    auto client = connectTo(peer);
    {
        // Different indexes, 2 and 1, so that a close sent for the wrong device would show.
        CameraProxy cam(client.get(), 2);
        Position2dProxy pos(client.get(), 1);
    }
    client.reset();
    ASSERT_TRUE(peer.waitClientClosed());
    const auto got = peer.received();
    // The data mode, two opens and two closes. The wait for the end of the connection before it
    // ensures that the list is complete.
    ASSERT_EQ(got.size(), 5u);
    // The closes come in the opposite order of the opens, because the position proxy was declared
    // last and is destroyed first.
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{kCameraInterface, kAccessOpen},
                                                             {kPosition2dInterface, kAccessOpen},
                                                             {kPosition2dInterface, kAccessClose},
                                                             {kCameraInterface, kAccessClose}};
    for (size_t i = 0; i < want.size(); ++i) {
        // Index 0 is the data-mode request, which the table leaves out; hence i + 1.
        const DeviceRequest d = decodeDeviceRequest(got[i + 1].body.data(), got[i + 1].body.size());
        EXPECT_EQ(d.interf, want[i].first) << i;
        EXPECT_EQ(d.access, want[i].second) << i;
        EXPECT_EQ(d.index, d.interf == kCameraInterface ? 2u : 1u);
    }
}

TEST(Bounds, QueueDuringARequestKeepsTheNewest512)
{
    ScriptedPeer peer;
    peer.handshake()
        .answer(grant)
        .answer([](const Received& r) {
            std::vector<uint8_t> out;
            // Each message has its number as both position and timestamp, so the queue's content
            // can be read from either. The ACK goes out only after all 600, which forces the
            // request to queue them.
            for (int i = 1; i <= 600; ++i)
                out = concat({out, positionState(i, 0, 0, 0, 0, 0, false, i)});
            return concat({out, ackIt(r)});
        })
        .serve();
    peer.start();
    auto client = connectTo(peer);
    Position2dProxy pos(client.get(), 0);
    pos.SetMotorEnable(true);
    const auto& queue = detail::ClientImpl::of(*client).queue;
    ASSERT_EQ(queue.size(), detail::kQueueCapacity);
    // 600 came and 512 fit, so the oldest 88 were dropped and number 89 is now the first. New data
    // is worth more than old, and the memory stays bounded however long a reply takes.
    EXPECT_EQ(queue.front().header.timestamp, 89.0);
    EXPECT_EQ(queue.back().header.timestamp, 600.0);
    client->ReadIfWaiting();
    EXPECT_DOUBLE_EQ(pos.GetXPos(), 600);
    // The time between the last two messages delivered, 600 - 599, which shows that the queue was
    // delivered in order without a gap at its end.
    EXPECT_DOUBLE_EQ(pos.GetElapsedTime(), 1);
}

TEST(Bounds, QueueDuringARequestKeepsItsBytesBounded)
{
    // Twelve 8 MiB data messages for a device nobody opened, queued as if they had
    // arrived while a request waited (straight into the queue: through a socket this
    // would be too slow under Valgrind).
    constexpr uint32_t kBig = 8u * 1024u * 1024u;
    // Twelve of them make 96 MiB, more than the queue may hold in bytes although far fewer than it
    // may hold in messages: this reaches the second of its two limits.
    constexpr int kCount = 12;
    ScriptedPeer peer;
    peer.handshake().serve();
    peer.start();
    auto client = connectTo(peer);
    // A reference to the client's own state, because the messages are put into its queue by hand.
    auto& impl = detail::ClientImpl::of(*client);
    const std::vector<uint8_t> body(kBig, 0x5a);
    for (int i = 1; i <= kCount; ++i) {
        Header h;
        h.interf = kCameraInterface;
        h.index = 7;
        h.type = kData;
        h.subtype = kCameraDataState;
        h.timestamp = i;
        h.size = kBig;
        // The same function that queues data during a request, so both limits apply as they do in
        // real use.
        impl.enqueue(h, body.data());
    }
    size_t bytes = 0;
    for (const auto& m : impl.queue)
        bytes += m.body.size();
    // The counter is kept up to date by hand on every insertion and removal; if it drifted from
    // the true sum, the limit would be applied too early or too late.
    EXPECT_EQ(bytes, impl.queuedBytes);
    EXPECT_LE(impl.queuedBytes, detail::kQueueBytes);
    // As many as fit are kept, so no more is dropped than the limit demands.
    EXPECT_EQ(impl.queue.size(), detail::kQueueBytes / kBig);
    EXPECT_EQ(impl.queue.back().header.timestamp, double(kCount)); // the newest stay
    client->ReadIfWaiting();                                       // no proxy for camera:7: dropped
    // Delivery empties the queue even when nobody wants the messages, and the counter has to
    // return to zero with it, or the room would be lost for good.
    EXPECT_EQ(impl.queuedBytes, 0u);
}

TEST(Bounds, MemoryOfALargeMessageIsGivenBack)
{
    // A 12 MiB frame, then a small one: the input buffer and the frame's buffer shrink.
    std::vector<uint8_t> big(2048 * 2048 * 3, 0x11);
    ScriptedPeer peer;
    peer.handshake()
        .answer(grant)
        .answer([&](const Received& r) {
            return concat(
                {ackIt(r), cameraFrame(2048, 2048, 24, kCameraFormatRgb888, 0, big, 10), synch()});
        })
        .serve();
    peer.start();
    auto client = connectTo(peer);
    CameraProxy cam(client.get(), 0);
    client->Read();
    EXPECT_EQ(cam.GetImageSize(), big.size());
    // The buffer had to grow to 12 MiB for the frame. It must shrink again after the read, so one
    // big message does not hold that memory for the rest of the session.
    EXPECT_LE(detail::ClientImpl::of(*client).in.size(), detail::kKeptInput);

    // The second part goes straight to storeFrame(), since the stored frame's spare capacity
    // cannot be seen through the proxy.
    detail::CameraFrame frame;
    CameraFrameView view;
    view.width = 2048;
    view.height = 2048;
    view.bpp = 24;
    view.format = kCameraFormatRgb888;
    // The view only points at the bytes, so the vector behind it has to outlive the call;
    // storeFrame() makes its own copy.
    view.image = big.data();
    view.imageCount = uint32_t(big.size());
    detail::storeFrame(frame, view);
    const std::vector<uint8_t> small(3, 7);
    view.width = view.height = 1;
    view.image = small.data();
    view.imageCount = 3;
    detail::storeFrame(frame, view);
    EXPECT_EQ(frame.image, small);
    // The capacity is checked, not the size: a vector that is given a shorter content usually
    // keeps its old allocation, here 12 MiB for 3 bytes.
    EXPECT_LE(frame.image.capacity(), detail::kKeptFrame);
}

TEST(Bounds, ClaimedBodyIsNotAllocatedBeforeItArrives)
{
    ScriptedPeer peer;
    // A real message of 52 body bytes whose header is then changed to claim the largest size
    // allowed, so the header itself is not refused.
    std::vector<uint8_t> huge = positionState(1, 0, 0, 0, 0, 0, false, 1);
    putU32(huge.data() + 36, kMaxBodySize); // claims 32 MiB, sends 52 bytes
    peer.handshake().answer(grant).send(huge).serve();
    peer.start();
    auto client = connectTo(peer);
    auto pos = std::make_unique<Position2dProxy>(client.get(), 0);
    EXPECT_FALSE(client->Peek(100)); // bounded; incomplete message
    // Must return although a message has begun: an incomplete one does not count as waiting data.
    client->ReadIfWaiting();
    // The buffer follows the bytes that have arrived, under 1 MiB, and not the 32 MiB promised.
    // Otherwise a 40-byte header could make the client allocate the maximum.
    EXPECT_LT(detail::ClientImpl::of(*client).in.size(), size_t(1) << 20);
    EXPECT_FALSE(pos->IsValid());
    client.reset(); // a close request could not be told from the rest of that body
}

TEST(Bounds, AWaitFailsOnceTheLast5sHoldLessThan4KiB)
{
    using std::chrono::milliseconds;
    const auto t0 = detail::Clock::now();
    // A window of 5 s in which at least 4096 bytes must arrive. All times are passed in, so the
    // test computes with them instead of sleeping.
    detail::Progress p(milliseconds(5000), 4096, t0);
    EXPECT_EQ(p.deadline(), t0 + milliseconds(5000)) << "nothing arrived: 5 s from the start";
    p.arrived(3000, t0 + milliseconds(100));
    p.arrived(2000, t0 + milliseconds(1000));
    // 5000 bytes in the window until the first 3000 leave it, 5 s after they came.
    EXPECT_EQ(p.deadline(), t0 + milliseconds(5100));
    // The new bytes join the earlier arrival instead of making an entry of their own, so the
    // number of entries stays small under many tiny reads. In total 6000 bytes are in the window;
    // when the first 3000 leave at 5.1 s, 3000 remain, still under 4096, so the deadline stays.
    p.arrived(1000, t0 + milliseconds(1050)); // kept with the arrival at 1 s
    EXPECT_EQ(p.deadline(), t0 + milliseconds(5100));
    // At 6 s the arrivals of 0.1 s and 1 s are both 5 s old or older and no longer count. The 4096
    // new bytes just suffice by themselves, until they leave in turn at 11 s.
    p.arrived(4096, t0 + milliseconds(6000)); // the earlier ones have left the window
    EXPECT_EQ(p.deadline(), t0 + milliseconds(11000));
    p.arrived(100, t0 + milliseconds(7000));
    EXPECT_EQ(p.deadline(), t0 + milliseconds(11000)) << "100 bytes alone are too few";
}

TEST(Bounds, OversizedHeaderClosesTheLink)
{
    ScriptedPeer peer;
    std::vector<uint8_t> huge = positionState(1, 0, 0, 0, 0, 0, false, 1);
    // The largest value the field can hold, 4294967295. A signed reading would make it -1 and let
    // it pass the comparison with the limit.
    putU32(huge.data() + 36, 0xffffffffu);
    peer.handshake().answer(grant).send(huge).serve();
    peer.start();
    auto client = connectTo(peer);
    Position2dProxy pos(client.get(), 0);
    // True although no whole message has come: the header is already enough to know that reading
    // has something to report.
    ASSERT_TRUE(client->Peek(10000));
    const std::string cause = "malformed message from " + where(peer) +
                              ": message size 4294967295 exceeds the limit of 33554432 bytes";
    EXPECT_EQ(errorOf([&] { client->ReadIfWaiting(); }),
              "PlayerClient::ReadIfWaiting()(-1) : " + cause);
    // The cause is kept: a command sent later on the same link reports the bad header, not a
    // closed socket.
    EXPECT_EQ(errorOf([&] { pos.SetSpeed(0, 0); }), "Position2dProxy::SetSpeed()(-1) : " + cause);
    // The client still exists here, so the connection was closed because of the error and not by a
    // destructor. After such a header there is no telling where the next message starts.
    EXPECT_TRUE(peer.waitClientClosed());
}

TEST(Read, ReadIfWaitingDiscardsStrayRepliesAndSendsNothing)
{
    ScriptedPeer peer;
    // Replies that nobody asked for: an ACK, a SYNCH and a NACK ahead of one data message. Only
    // the data may have an effect, and the stray NACK must not be thrown as an error.
    peer.handshake()
        .answer(grant)
        .send(concat({ack(kPlayerInterface, 0, kPlayerReqData), synch(),
                      nack(kPosition2dInterface, 0, 9), positionState(5, 6, 0, 0, 0, 0, false, 7)}))
        .serve();
    peer.start();
    auto client = connectTo(peer);
    Position2dProxy pos(client.get(), 0);
    // The bytes may not all have arrived at the first try, so the loop goes on until the data
    // shows, for about 10 s at most, with up to 100 ms of waiting in each pass.
    for (int i = 0; i < 100 && pos.GetDataTime() != 7; ++i) {
        client->Peek(100);
        client->ReadIfWaiting();
    }
    EXPECT_DOUBLE_EQ(pos.GetXPos(), 5);
    // Delivery sets the mark, and only the caller clears it with NotFresh(); reading the values
    // does not.
    EXPECT_TRUE(pos.IsFresh());
    pos.NotFresh();
    EXPECT_FALSE(pos.IsFresh());
    client->ReadIfWaiting(); // nothing waiting: returns at once
    EXPECT_EQ(peer.received().size(), 2u);
}

TEST(Read, LargeFrameArrivesWhole)
{
    // 921600 bytes, far more than one read is likely to return, so the message must be put
    // together from many.
    std::vector<uint8_t> image(640 * 480 * 3);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7);
    CameraSession s(cameraFrame(640, 480, 24, kCameraFormatRgb888, 0, image, 10));
    s.client->Read();
    ASSERT_EQ(s.camera->GetImageSize(), image.size());
    std::vector<uint8_t> got(image.size());
    // Copies the whole image to the caller's memory, which has to hold GetImageSize() bytes; the
    // size was checked just above.
    s.camera->GetImage(got.data());
    EXPECT_EQ(got, image);
    EXPECT_EQ(s.camera->GetDepth(), 24u);
    EXPECT_EQ(s.camera->GetFormat(), kCameraFormatRgb888);
}

TEST(Session, RefusedCameraCaptureGoesOutByteForByte)
{
    const auto capture = wire::loadCapture("b-position2d-no-camera");
    // Looks messages up by their number in the capture, which starts at 1.
    auto serverMessage = [&](int n) { return capture[size_t(n - 1)].bytes; };
    ScriptedPeer peer;
    // The whole server side is played from the capture, banner included, so the client has to get
    // along with the very bytes of a real session. The NACK for the camera is message 11.
    peer.send(serverMessage(1))
        .answer([&](const Received&) { return serverMessage(3); })
        .answer([&](const Received&) { return serverMessage(5); })
        .answer([&](const Received&) { return serverMessage(7); })
        .answer([&](const Received&) { return serverMessage(11); })
        .answer([&](const Received&) { return serverMessage(13); })
        .serve();
    peer.start();
    // Declared outside the block because it is checked after the client and the proxy are gone.
    std::string err;
    {
        auto client = connectTo(peer);
        Position2dProxy pos(client.get(), 0);
        pos.SetMotorEnable(true);
        client->ReadIfWaiting();
        // The refused camera ends only its own constructor. The position device stays open, and
        // its close request at the end of the block, message 12, shows that the link still works.
        err = errorOf([&] { CameraProxy cam(client.get(), 0); });
    }
    EXPECT_EQ(err, "CameraProxy::CameraProxy()(-1) : could not subscribe to camera:0 on " +
                       where(peer) + ": got NACK from request player:0:request:3");
    ASSERT_TRUE(peer.waitClientClosed());
    const auto got = peer.received();
    const std::vector<int> sent = {2, 4, 6, 10, 12}; // no data request (8) from ReadIfWaiting()
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("client message " + std::to_string(sent[i]));
        std::vector<uint8_t> g = got[i].bytes, w = serverMessage(sent[i]);
        ASSERT_EQ(g.size(), w.size());
        std::fill(g.begin() + 24, g.begin() + 32, 0);
        std::fill(w.begin() + 24, w.begin() + 32, 0);
        // The capture was taken on port 6666; the robot field is adapted as in
        // CaptureSequenceGoesOutByteForByte.
        if (getU32(w.data() + 4) == 6666)
            putU32(w.data() + 4, peer.port());
        EXPECT_EQ(g, w);
    }
}

TEST(Session, SetSpeedSendsOneCommandWithoutAllocating)
{
    ScriptedPeer peer;
    peer.handshake().answer(grant).serve();
    peer.start();
    auto client = connectTo(peer);
    Position2dProxy pos(client.get(), 0);
    // The first call may still set up memory that later ones reuse, so it is made before the
    // counter is read.
    pos.SetSpeed(0.5, -0.25, 1); // warm up
    const size_t before = tAllocations;
    for (int i = 0; i < 100; ++i)
        pos.SetSpeed(0.1 * i, 0, -0.5);
    // The comparison comes right after the loop, before the test itself allocates by copying the
    // received messages.
    EXPECT_EQ(tAllocations - before, 0u);
    // Two messages of the handshake and the open, the warm-up and the 100 of the loop: one message
    // for every call, none merged or dropped.
    ASSERT_TRUE(peer.waitReceived(2 + 101));
    const auto got = peer.received();
    // The warm-up command, whose three values differ from each other, so swapped fields would
    // show.
    const Received& first = got[2];
    EXPECT_EQ(first.header.type, uint32_t(kCommand));
    EXPECT_EQ(first.header.interf, kPosition2dInterface);
    EXPECT_EQ(first.header.subtype, kPosition2dCmdVel);
    EXPECT_EQ(first.header.robot, peer.port());
    EXPECT_EQ(first.header.host, 0u);
    EXPECT_EQ(first.header.seq, 0u);
    EXPECT_GT(first.header.timestamp, 1.6e9); // the wall clock
    const Velocity v = decodeVelocity(first.body.data(), first.body.size());
    // Exact comparison is right here: 0.5, -0.25 and 1 have exact binary forms and travel as
    // doubles.
    EXPECT_EQ(v.px, 0.5);
    EXPECT_EQ(v.py, -0.25);
    EXPECT_EQ(v.pa, 1);
    EXPECT_EQ(v.state, 1u);
    const Velocity last = decodeVelocity(got.back().body.data(), got.back().body.size());
    // The last pass sent 0.1 * 99. This product is rounded, so it is compared with the tolerance
    // of a few units in the last place.
    EXPECT_DOUBLE_EQ(last.px, 9.9);
}

// --- command batches (the layer's extension) ---------------------------------------------

namespace {

// One step of a batch row, on a client with a position2d proxy.
enum class BatchStep
{
    Begin,   // BeginBatch()
    Stop,    // SetSpeed(0, 0)
    Drive,   // SetSpeed(0.2, 0)
    End,     // EndBatch()
    Request, // SetMotorEnable(true): a request, which waits for its reply
    Arrived, // the server has every command and request given so far, with no further call
    Destroy, // the client is destroyed (its proxy outlives it)
};

// What the server must receive after the handshake, in order.
enum class Got
{
    Stop,
    Drive,
    Request,
};

// One sequence of calls, what the server must get from it, and in how many segments.
struct BatchRow
{
    const char* name;
    std::vector<BatchStep> steps;
    std::vector<Got> got;
    // The client's data segments for the steps (before a Destroy); -1: not counted.
    int segments;
};

// Lets GoogleTest name the row in its messages; without it the parameter would be printed as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const BatchRow& r)
{
    return os << r.name;
}

class Batch : public ::testing::TestWithParam<BatchRow>
{
};

// A row's segments equal the writes to the socket: a whole batch is one. A request inside a batch
// cannot wait, so it goes out with the stop before it, and the drive follows at the end of the
// batch: two. The last row has no count, since the socket is gone by then.
const BatchRow kBatchRows[] = {
    {"StopAndDriveGoInOneSegment",
     {BatchStep::Begin, BatchStep::Stop, BatchStep::Drive, BatchStep::End, BatchStep::Arrived},
     {Got::Stop, Got::Drive},
     1},
    {"OutsideABatchEachCommandGoesAtOnce",
     {BatchStep::Stop, BatchStep::Arrived, BatchStep::Drive, BatchStep::Arrived},
     {Got::Stop, Got::Drive},
     2},
    {"ARequestTakesWhatIsHeldAlongAndTheBatchGoesOn",
     {BatchStep::Begin, BatchStep::Stop, BatchStep::Request, BatchStep::Drive, BatchStep::End,
      BatchStep::Arrived},
     {Got::Stop, Got::Request, Got::Drive},
     2},
    {"ASecondBeginChangesNothing",
     {BatchStep::Begin, BatchStep::Stop, BatchStep::Begin, BatchStep::Drive, BatchStep::End,
      BatchStep::Arrived},
     {Got::Stop, Got::Drive},
     1},
    {"AnEmptyBatchSendsNothing",
     {BatchStep::Begin, BatchStep::End, BatchStep::End, BatchStep::Drive, BatchStep::Arrived},
     {Got::Drive},
     1},
    {"AfterTheEndCommandsGoAtOnceAgain",
     {BatchStep::Begin, BatchStep::Stop, BatchStep::End, BatchStep::Arrived, BatchStep::Drive,
      BatchStep::Arrived},
     {Got::Stop, Got::Drive},
     2},
    {"DestroyingTheClientSendsWhatIsHeld",
     {BatchStep::Begin, BatchStep::Stop, BatchStep::Drive, BatchStep::Destroy},
     {Got::Stop, Got::Drive},
     -1},
};

// Tells a stop from a drive by the forward speed alone. The exact comparison with 0 works because
// the steps send either a literal 0 or 0.2.
Got gotOf(const Received& r)
{
    if (r.header.type == kRequest)
        return Got::Request;
    const Velocity v = decodeVelocity(r.body.data(), r.body.size());
    return v.px == 0 ? Got::Stop : Got::Drive;
}

} // namespace

TEST_P(Batch, WhatIsHeldGoesOutInOneWrite)
{
    const BatchRow& row = GetParam();
    ScriptedPeer peer;
    peer.handshake().answer(grant).serve();
    peer.start();
    auto client = connectTo(peer);
    auto pos = std::make_unique<Position2dProxy>(client.get(), 0);
    const size_t handshake = 2; // the data-mode request and the open
    // The handshake has to be through before the counter is read, or its segments would be charged
    // to the row.
    ASSERT_TRUE(peer.waitReceived(handshake));
    const int fd = detail::ClientImpl::of(*client).sock.get();
    const int64_t before = dataSegmentsOut(fd);
    int64_t after = before;
    // Grows with every call that produces a message, whether it is sent at once or held, so an
    // Arrived step knows how many the server must have by then.
    size_t given = 0; // commands and requests given so far
    for (const BatchStep step : row.steps) {
        switch (step) {
        case BatchStep::Begin:
            client->BeginBatch();
            EXPECT_TRUE(client->InBatch());
            break;
        case BatchStep::Stop:
            pos->SetSpeed(0, 0);
            ++given;
            break;
        case BatchStep::Drive:
            pos->SetSpeed(0.2, 0);
            ++given;
            break;
        case BatchStep::End:
            client->EndBatch();
            EXPECT_FALSE(client->InBatch());
            break;
        case BatchStep::Request:
            pos->SetMotorEnable(true);
            ++given;
            break;
        case BatchStep::Arrived:
            // No call is made while waiting, so anything still held in the client would stay
            // missing and the wait would fail.
            ASSERT_TRUE(peer.waitReceived(handshake + given)) << given;
            // Read only once the server has the messages, so the segments that carried them are
            // counted.
            after = dataSegmentsOut(fd);
            break;
        case BatchStep::Destroy:
            // The descriptor is closed from here on and must not be asked again; the count stays
            // at its last value, and the row leaves it unchecked.
            client.reset();
            ASSERT_TRUE(peer.waitClientClosed());
            break;
        }
    }
    const auto got = peer.received();
    // The exact number also shows that no command was sent twice.
    ASSERT_EQ(got.size(), handshake + row.got.size());
    for (size_t i = 0; i < row.got.size(); ++i)
        EXPECT_EQ(gotOf(got[handshake + i]), row.got[i]) << i;
    // Counted where the kernel tells (Linux 4.6 and later).
    if (row.segments >= 0 && before >= 0) {
        EXPECT_EQ(after - before, row.segments);
    }
    EXPECT_EQ(peer.problem(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, Batch, ::testing::ValuesIn(kBatchRows),
                         [](const ::testing::TestParamInfo<BatchRow>& i) {
                             return std::string(i.param.name);
                         });

TEST(Batch, HeldCommandsAreWholeMessagesAndTakeNoAllocation)
{
    ScriptedPeer peer;
    peer.handshake().answer(grant).serve();
    peer.start();
    auto client = connectTo(peer);
    Position2dProxy pos(client.get(), 0);
    client->BeginBatch();
    // Read after BeginBatch() and with no warm-up command: holding commands must not allocate from
    // the very first one.
    const size_t before = tAllocations;
    pos.SetSpeed(0, 0);
    pos.SetSpeed(0.5, -0.25, 1);
    EXPECT_EQ(tAllocations - before, 0u);
    // A copy, since EndBatch() empties the buffer.
    const std::vector<uint8_t> held = detail::ClientImpl::of(*client).held;
    // The held bytes are complete messages, headers included, laid end to end and ready to be
    // written as they are.
    ASSERT_EQ(held.size(), 2 * (kHeaderSize + kVelocityBodySize));
    client->EndBatch();
    EXPECT_TRUE(detail::ClientImpl::of(*client).held.empty());
    ASSERT_TRUE(peer.waitReceived(4));
    const auto got = peer.received();
    // Byte for byte what was held, in order.
    std::vector<uint8_t> sent = got[2].bytes;
    sent.insert(sent.end(), got[3].bytes.begin(), got[3].bytes.end());
    EXPECT_EQ(sent, held);
    const Velocity v = decodeVelocity(got[3].body.data(), got[3].body.size());
    EXPECT_EQ(v.px, 0.5);
    EXPECT_EQ(v.py, -0.25);
    EXPECT_EQ(v.pa, 1);
}

TEST(Batch, BeyondItsBoundWhatIsHeldGoesOut)
{
    ScriptedPeer peer;
    peer.handshake().answer(grant).serve();
    peer.start();
    auto client = connectTo(peer);
    Position2dProxy pos(client.get(), 0);
    client->BeginBatch();
    // What one held command takes: a header and a velocity body.
    const size_t each = kHeaderSize + kVelocityBodySize;
    // The division rounds up. With 100 bytes each and a bound of 250, for example, it gives 3: two
    // commands would still be held and the third reaches the bound.
    const size_t fit = (detail::kMaxHeldBytes + each - 1) / each; // the one that reaches it
    for (size_t i = 0; i < fit; ++i)
        pos.SetSpeed(0.01 * double(i), 0);
    // Reaching the bound sends everything held, the last command included, so the buffer cannot
    // grow without limit in a batch that is never ended.
    EXPECT_TRUE(detail::ClientImpl::of(*client).held.empty());
    // Sending early does not end the batch: the command below is held again, alone this time.
    EXPECT_TRUE(client->InBatch());
    ASSERT_TRUE(peer.waitReceived(2 + fit)); // with no further call
    pos.SetSpeed(1, 0);
    EXPECT_EQ(detail::ClientImpl::of(*client).held.size(), each);
    client->EndBatch();
    ASSERT_TRUE(peer.waitReceived(2 + fit + 1));
}

TEST(Batch, EndOnADeadLinkThrowsAndEndsTheBatch)
{
    ScriptedPeer peer;
    peer.handshake().answer(grant).serve();
    peer.start();
    auto client = connectTo(peer);
    Position2dProxy pos(client.get(), 0);
    client->BeginBatch();
    pos.SetSpeed(0, 0);
    // Kills the link from inside with a text of its own, so the test depends neither on a peer
    // closing nor on its timing.
    detail::ClientImpl::of(*client).markDead("the test gave the link up");
    // The held command can no longer be sent. EndBatch() has to say so, because SetSpeed()
    // returned without error when it was merely held.
    EXPECT_EQ(errorOf([&] { client->EndBatch(); }),
              "PlayerClient::EndBatch()(-1) : the test gave the link up");
    // The batch ends despite the exception and the held bytes are dropped, so later commands are
    // not collected into a batch that nobody will end.
    EXPECT_FALSE(client->InBatch());
    EXPECT_TRUE(detail::ClientImpl::of(*client).held.empty());
}

// --- hostile servers ----------------------------------------------------------------------

namespace {

// Longest a single call may take before it counts as a hang: the layer's 5 s without
// progress, with room for a slow machine or Valgrind.
constexpr auto kHangBound = std::chrono::seconds(15);
// Past the layer's 5 s without progress.
constexpr auto kLate = std::chrono::milliseconds(5500);

// The calls that the tables can make; makeCall() carries them out.
enum class Call
{
    Motor,             // SetMotorEnable(true)
    Speed,             // SetSpeed(0.1, 0, 0)
    Read,              // Read()
    ReadIfWaiting,     // ReadIfWaiting()
    Save,              // SaveFrame(<temporary directory>/camera)
    SpeedUntilItFails, // SetSpeed(0.1, 0, 0) again and again until it throws (at most 30 s)
};

// One call of a row and its outcome. The calls of a row run in order on the same client, so each
// finds the link as the previous one left it.
struct Expected
{
    Call call;
    std::string error; // "" = succeeds; "%s" = [host:port]
    // The x position the client holds after the call (0 before any data came).
    std::optional<double> xPos = {};
};

// The counterpart of ackIt(). The tables use it as the reply to the request after a late ACK,
// since an ACK wrongly taken for it would show.
std::vector<uint8_t> nackIt(const Received& r)
{
    return nack(r.header.interf, r.header.index, r.header.subtype);
}

// A server that grants every DEV request, answers every data request with a round of
// position2d:0 at x = aX, ACKs every other request and sends nothing for commands: rounds
// told apart from a late one by their x.
std::function<ScriptedPeer::Reply(const Received&)> servedAt(double aX)
{
    return [aX](const Received& r) {
        ScriptedPeer::Reply reply;
        // Commands get an empty reply, so nothing is sent for them; answering one would put a
        // reply into the stream that no call waits for.
        if (r.header.type != kRequest)
            return reply;
        // Opening a device and asking for data both go to the player interface and are told apart
        // by the subtype. The open needs a body in its reply, and the data request a whole round.
        if (r.header.interf == kPlayerInterface && r.header.subtype == kPlayerReqDev)
            reply.bytes = grant(r);
        else if (r.header.interf == kPlayerInterface && r.header.subtype == kPlayerReqData)
            reply.bytes = concat({ackIt(r), positionState(aX, 0, 0, 0, 0, 0, false, 20), synch()});
        else
            reply.bytes = ackIt(r);
        return reply;
    };
}

// The calls the hostile and late-reply tables make, on the client's proxies.
void makeCall(Call aCall, PlayerClient& aClient, Position2dProxy& aPos, CameraProxy* aCam,
              const std::string& aDir)
{
    switch (aCall) {
    case Call::Motor:
        aPos.SetMotorEnable(true);
        break;
    case Call::Speed:
        aPos.SetSpeed(0.1, 0, 0);
        break;
    case Call::Read:
        aClient.Read();
        break;
    case Call::ReadIfWaiting:
        aClient.ReadIfWaiting();
        break;
    case Call::Save:
        // The late-reply table passes no camera. A row that asks for a snapshot there is reported
        // as a test failure instead of calling through a null pointer.
        if (!aCam) {
            ADD_FAILURE() << "a snapshot without a camera";
            break;
        }
        aCam->SaveFrame(aDir + "/camera", 4);
        break;
    case Call::SpeedUntilItFails: {
        // Normally SetSpeed() throws and leaves the loop. If it does not within 30 s, the function
        // returns without an error, and the caller's comparison with the expected text fails.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < giveUp)
            aPos.SetSpeed(0.1, 0, 0);
        break;
    }
    }
}

// One misbehaving server and the calls made on it in order.
struct HostileCase
{
    const char* name;
    // The server after the banner, the data mode and the opens of position2d:0 and camera:0.
    std::function<void(ScriptedPeer&)> script;
    std::vector<Expected> calls;
    // Often empty: a failed snapshot must leave nothing, not even a temporary file.
    std::vector<std::string> files; // what the snapshot directory holds at the end
};

class Hostile : public ::testing::TestWithParam<HostileCase>
{
};

// A good server: a data round, then everything answered.
void expectAGoodServerIsStillServed()
{
    // A separate connection to a correct server, to show that what the hostile one did has not
    // damaged anything the process shares.
    ScriptedPeer good;
    good.handshake()
        .answer(grant)
        .answer(ackIt)
        .answer([](const Received& r) {
            return concat({ackIt(r), positionState(1, 2, 0.5, 0, 0, 0, false, 10), synch()});
        })
        .serve();
    good.start();
    auto client = connectTo(good);
    Position2dProxy pos(client.get(), 0);
    pos.SetMotorEnable(true);
    client->Read();
    EXPECT_DOUBLE_EQ(pos.GetXPos(), 1);
    pos.SetSpeed(0.1, 0, 0);
    // The fifth message, after the data mode, the open, the motor request and the data request, is
    // the velocity command.
    ASSERT_TRUE(good.waitReceived(5));
    EXPECT_EQ(good.received()[4].header.type, uint32_t(kCommand));
}

} // namespace

TEST_P(Hostile, EveryCallIsBoundedAndAGoodServerIsStillServed)
{
    const HostileCase& c = GetParam();
    TempDir dir("tovrin-client");
    {
        ScriptedPeer peer;
        // Both opens are granted before the row's script begins, so the misbehaviour always meets
        // a client with its two proxies in place.
        peer.handshake().answer(grant).answer(grant);
        c.script(peer);
        peer.start();
        auto client = connectTo(peer);
        auto pos = std::make_unique<Position2dProxy>(client.get(), 0);
        auto cam = std::make_unique<CameraProxy>(client.get(), 0);
        for (size_t i = 0; i < c.calls.size(); ++i) {
            const Expected& e = c.calls[i];
            SCOPED_TRACE("call " + std::to_string(i));
            // The steady clock is not moved by changes of the system time. Every call is timed by
            // itself, so one that hangs cannot hide behind quick ones.
            const auto started = std::chrono::steady_clock::now();
            const std::string err =
                errorOf([&] { makeCall(e.call, *client, *pos, cam.get(), dir.path()); });
            EXPECT_LT(std::chrono::steady_clock::now() - started, kHangBound);
            EXPECT_EQ(err, withWhere(e.error, peer));
            // Checked only where the row gives a position; the others leave it open.
            if (e.xPos) {
                EXPECT_DOUBLE_EQ(pos->GetXPos(), *e.xPos);
            }
        }
        EXPECT_EQ(dir.entries(), c.files);
        // Proxies first; the client alone then closes the connection.
        cam.reset();
        pos.reset();
    }
    // Runs after the block, when the hostile connection and its client are gone.
    expectAGoodServerIsStillServed();
}

namespace {

// The function name and code in front of each call's errors; the rows add the cause.
const char kMotor[] = "Position2dProxy::SetMotorEnable()(-1) : ";
const char kSpeed[] = "Position2dProxy::SetSpeed()(-1) : ";
const char kRead[] = "PlayerClient::Read()(-1) : ";
const char kReadIfWaiting[] = "PlayerClient::ReadIfWaiting()(-1) : ";

// Joins two lists of calls. The first is taken by value, so it can be extended in place and
// returned.
std::vector<Expected> then(std::vector<Expected> aFirst, const std::vector<Expected>& aRest)
{
    aFirst.insert(aFirst.end(), aRest.begin(), aRest.end());
    return aFirst;
}

// Every call on a link that failed for aCause.
std::vector<Expected> everyCall(const std::string& cause)
{
    // One entry per kind of call, to show that a dead link answers all of them with the same
    // cause.
    return {{Call::Motor, kMotor + cause},
            {Call::Speed, kSpeed + cause},
            {Call::Read, kRead + cause},
            {Call::ReadIfWaiting, kReadIfWaiting + cause}};
}

// Every call on a link that was given up for aCause.
std::vector<Expected> givenUp(const std::string& aCause)
{
    // The placeholder stays in the text and is filled in when the row runs, since no peer exists
    // while the table is built.
    return everyCall("connection to %s given up: " + aCause);
}

// The size cannot be believed, so the Read() that meets it fails and so does every later call,
// with the very same cause rather than with a general remark about a closed link.
std::vector<Expected> hugeHeader(uint32_t aSize)
{
    const std::string cause = "malformed message from %s: message size " + std::to_string(aSize) +
                              " exceeds the limit of 33554432 bytes";
    return then({{Call::Read, kRead + cause}}, everyCall(cause));
}

// A data round (ACK, aMessages, SYNCH) for the next data request.
std::function<std::vector<uint8_t>(const Received&)> round(std::vector<uint8_t> aMessages)
{
    // The messages are moved into the returned function, which outlives this call and may run much
    // later.
    return [m = std::move(aMessages)](const Received& r) { return concat({ackIt(r), m, synch()}); };
}

std::vector<uint8_t> withClaimedSize(std::vector<uint8_t> aMessage, uint32_t aSize)
{
    // Only the number in the header changes; the bytes really sent stay the same, so the claim and
    // the content disagree.
    putU32(aMessage.data() + 36, aSize);
    return aMessage;
}

std::vector<uint8_t> motorAck()
{
    // Built without a request to copy from, because a late reply is sent when the request is no
    // longer at hand.
    return ack(kPosition2dInterface, 0, kPosition2dReqMotorPower);
}

std::vector<uint8_t> dataAck()
{
    // The ACK of a data request alone. What follows it decides whether the round is complete.
    return ack(kPlayerInterface, 0, kPlayerReqData);
}

// A data round with an 80x64 raw frame (15 KiB), to be sent in pieces.
std::vector<uint8_t> frameRound()
{
    // 80 x 64 pixels of 3 bytes are 15360 bytes, large enough to be sent at speeds above and below
    // the limit of 4 KiB in 5 s.
    return concat(
        {dataAck(),
         cameraFrame(80, 64, 24, kCameraFormatRgb888, 0, std::vector<uint8_t>(80 * 64 * 3, 5), 10),
         synch()});
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Table, Hostile,
    ::testing::Values(
        // The reply to a motor request comes after the layer gave up on it; it must not
        // answer the next one, whose own NACK is what the next call reports. The
        // connection stays.
        HostileCase{
            "lateReplyToARequest",
            [](ScriptedPeer& p) {
                // The first request is taken and left unanswered for 5.5 s, longer than the layer
                // waits. Its ACK then comes ahead of the NACK to the second request; taken for the
                // second reply, it would make that call succeed.
                p.expect().pause(kLate).send(motorAck()).answer(nackIt).serve(servedAt(2));
            },
            {{Call::Motor, std::string(kMotor) + "timed out waiting for server reply to request "
                                                 "position2d:0:request:2"},
             {Call::Motor, std::string(kMotor) + "got NACK from request position2d:0:request:2"},
             {Call::Motor, ""},
             {Call::Read, "", 2.0},
             {Call::Speed, ""}},
            {}},
        // The ACK of a data request in time, its round after the bound: that round must
        // neither pass for the next one nor be delivered.
        HostileCase{"lateDataRound",
                    [](ScriptedPeer& p) {
                        // The late round says x = 1 and the server's own rounds say x = 2. The
                        // position has to stay at 0 after ReadIfWaiting() and become 2 with the
                        // next Read(), so 1 must never appear.
                        p.answer(ackIt)
                            .pause(kLate)
                            .send(concat({positionState(1, 2, 0.5, 0, 0, 0, false, 10), synch()}))
                            .serve(servedAt(2));
                    },
                    {{Call::Read, std::string(kRead) + "timed out waiting for data from %s"},
                     {Call::Motor, ""},
                     {Call::ReadIfWaiting, "", 0.0},
                     {Call::Read, "", 2.0},
                     {Call::Speed, ""}},
                    {}},
        // The ACK of the data request itself comes late, with its round.
        HostileCase{
            "lateAckOfADataRequest",
            [](ScriptedPeer& p) {
                // Here even the ACK is missing when the call gives up, so the text names the
                // request instead of the data. The ACK and its round are both still owed and have
                // to be dropped together.
                p.expect()
                    .pause(kLate)
                    .send(
                        concat({dataAck(), positionState(1, 2, 0.5, 0, 0, 0, false, 10), synch()}))
                    .serve(servedAt(2));
            },
            {{Call::Read, std::string(kRead) + "timed out waiting for server reply to request "
                                               "player:0:request:4"},
             {Call::Motor, ""},
             {Call::ReadIfWaiting, "", 0.0},
             {Call::Read, "", 2.0},
             {Call::Speed, ""}},
            {}},
        // A reply for another device: the real one may still come, as a late reply.
        HostileCase{"wrongDeviceInAReply",
                    [](ScriptedPeer& p) {
                        // Right subtype, wrong device: index 1 instead of 0. The correct ACK
                        // follows 100 ms later, but the link is given up by then, because the two
                        // could not be told apart reliably by later calls.
                        p.answer([](const Received&) {
                             return ack(kPosition2dInterface, 1, kPosition2dReqMotorPower);
                         })
                            .pause(std::chrono::milliseconds(100))
                            .send(motorAck())
                            .serve();
                    },
                    then({{Call::Motor, std::string(kMotor) + "reply to request "
                                                              "position2d:0:request:2 does not "
                                                              "match it"}},
                         givenUp("the reply to request position2d:0:request:2 did not match it")),
                    {}},
        // A 10-byte "JPEG" with neither marker, and one cut short before its end.
        HostileCase{"jpegWithoutMarkers",
                    [](ScriptedPeer& p) {
                        // The size of a compressed image cannot be checked against width and
                        // height, so the Read() accepts it. The missing marker is found when the
                        // frame is to be saved.
                        p.answer([](const Received& r) {
                             return concat({ackIt(r),
                                            cameraFrame(32, 24, 24, kCameraFormatRgb888,
                                                        kCameraCompressionJpeg,
                                                        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10),
                                            synch()});
                         }).serve();
                    },
                    {{Call::Read, ""},
                     {Call::Save, "CameraProxy::SaveFrame()(-1) : bad JPEG frame (10 bytes): no "
                                  "start-of-image marker FF D8"},
                     {Call::Speed, ""}},
                    {}},
        HostileCase{"jpegCutShort",
                    [](ScriptedPeer& p) {
                        // Starts with FF D8 as it should but lacks FF D9 at the end, as a frame
                        // that was cut short would.
                        p.answer([](const Received& r) {
                             return concat({ackIt(r),
                                            cameraFrame(32, 24, 24, kCameraFormatRgb888,
                                                        kCameraCompressionJpeg,
                                                        {0xff, 0xd8, 0xff, 0xe0, 1, 2, 3}, 10),
                                            synch()});
                         }).serve();
                    },
                    {{Call::Read, ""},
                     {Call::Save, "CameraProxy::SaveFrame()(-1) : bad JPEG frame (7 bytes): no "
                                  "end-of-image marker FF D9"},
                     {Call::Speed, ""}},
                    {}},
        // One byte every 200 ms: the 40 bytes of the motor ACK would take 8 s. When it is
        // whole, it is dropped; the next request gets its own NACK.
        HostileCase{
            "tricklingReply",
            [](ScriptedPeer& p) {
                // A steady drip must not keep the call alive: in 5 s only about 25 of the 40 bytes
                // arrive. The remaining ones still belong to that reply and have to be read as
                // such before the next can be recognised.
                p.expect()
                    .trickle(motorAck(), std::chrono::milliseconds(200), false)
                    .answer(nackIt)
                    .serve(servedAt(2));
            },
            {{Call::Motor, std::string(kMotor) + "timed out waiting for server reply to request "
                                                 "position2d:0:request:2"},
             {Call::Motor, std::string(kMotor) + "got NACK from request position2d:0:request:2"},
             {Call::Read, "", 2.0},
             {Call::Speed, ""}},
            {}},
        // A data round that trickles on for ever without its SYNCH: what it still sends is
        // dropped, and no reply can come after it.
        HostileCase{
            "tricklingRound",
            [](ScriptedPeer& p) {
                // One byte every 5 ms is about 1000 bytes in 5 s, under the 4096 needed, so the
                // Read() gives up although data never stops coming. Commands still go out, since
                // they wait for no reply.
                p.answer(ackIt).trickle(positionState(1, 2, 0.5, 0, 0, 0, false, 10),
                                        std::chrono::milliseconds(5), true);
            },
            {{Call::Read, std::string(kRead) + "timed out waiting for data from %s"},
             {Call::Speed, ""},
             {Call::ReadIfWaiting, ""},
             {Call::Motor, std::string(kMotor) + "timed out waiting for server reply to request "
                                                 "position2d:0:request:2"}},
            {}},
        // A round that comes slowly but steadily, 512 bytes every 200 ms (12.5 KiB in 5 s),
        // for more than 5 s in all: it makes progress, so it is taken.
        HostileCase{"steadyRoundOverMoreThan5s",
                    [](ScriptedPeer& p) {
                        // 512 bytes five times a second are 2560 bytes a second, so the round of
                        // some 15.5 KB takes about 6 s. The bound applies to the progress in any 5
                        // s and not to the whole call.
                        p.expect()
                            .trickle(frameRound(), 512, std::chrono::milliseconds(200), false)
                            .serve();
                    },
                    {{Call::Read, ""}, {Call::Save, ""}, {Call::Speed, ""}},
                    {"camera0000.ppm"}},
        // The same round at 256 bytes every 400 ms, 3.1 KiB in 5 s: too little progress.
        HostileCase{"slowTrickleRound",
                    [](ScriptedPeer& p) {
                        // No calls that need a reply follow: a reply would have to queue up behind
                        // the rest of the slow round.
                        p.expect().trickle(frameRound(), 256, std::chrono::milliseconds(400),
                                           false);
                    },
                    {{Call::Read, std::string(kRead) + "timed out waiting for data from %s"},
                     {Call::Speed, ""},
                     {Call::ReadIfWaiting, ""}},
                    {}},
        // A header whose body never follows.
        HostileCase{
            "headerWithoutItsBody",
            [](ScriptedPeer& p) {
                std::vector<uint8_t> head = positionState(1, 2, 0.5, 0, 0, 0, false, 10);
                // Cut down to the header, which still announces 52 bytes of body. Anything sent
                // later would be taken for that body, so a request made now can only time out.
                head.resize(kHeaderSize);
                p.answer(ackIt).send(head).silent();
            },
            {{Call::Read, std::string(kRead) + "timed out waiting for data from %s"},
             {Call::Speed, ""},
             {Call::ReadIfWaiting, ""},
             {Call::Motor, std::string(kMotor) + "timed out waiting for server reply to request "
                                                 "position2d:0:request:2"}},
            {}},
        // A raw frame whose image bytes disagree with its size: the round is read to its
        // end, the next one is served, the good frame stored.
        HostileCase{"frameSizeDisagrees",
                    [](ScriptedPeer& p) {
                        // The bad frame stands before a good position in the same round. The error
                        // is thrown only after the round has been read to its SYNCH, which leaves
                        // the stream in order for the second Read().
                        p.answer(round(concat({cameraFrame(2, 2, 24, kCameraFormatRgb888, 0,
                                                           std::vector<uint8_t>(11, 7), 10),
                                               positionState(1, 2, 0.5, 0, 0, 0, false, 10)})))
                            .answer(
                                round(cameraFrame(1, 1, 24, kCameraFormatRgb888, 0, {1, 2, 3}, 11)))
                            .serve();
                    },
                    {{Call::Read, std::string(kRead) +
                                      "malformed message from %s: camera frame of 2x2x24 bits "
                                      "carries 11 image bytes, expected 12"},
                     {Call::Save, "CameraProxy::SaveFrame()(-1) : no camera frame received yet"},
                     {Call::Read, ""},
                     {Call::Save, ""},
                     {Call::Speed, ""}},
                    {"camera0000.ppm"}},
        // Headers claiming 2 GiB and one byte past the bound: the stream cannot be framed.
        HostileCase{"hugeMessage",
                    [](ScriptedPeer& p) {
                        // 0x7fffffff is the largest positive 32-bit signed number, so this size is
                        // refused for being too large even where it would be read as signed.
                        p.answer([](const Received& r) {
                             return concat({ackIt(r), withClaimedSize(positionState(1, 2, 0.5, 0, 0,
                                                                                    0, false, 10),
                                                                      0x7fffffff)});
                         }).serve();
                    },
                    hugeHeader(0x7fffffff),
                    {}},
        HostileCase{"messageJustOverTheBound",
                    [](ScriptedPeer& p) {
                        p.answer([](const Received& r) {
                             // One byte above the limit, to be seen together with the row after
                             // it, which uses the limit exactly and is accepted.
                             return concat({ackIt(r), withClaimedSize(positionState(1, 2, 0.5, 0, 0,
                                                                                    0, false, 10),
                                                                      kMaxBodySize + 1)});
                         }).serve();
                    },
                    hugeHeader(kMaxBodySize + 1),
                    {}},
        // A frame of exactly the bound (32 MiB body) is taken.
        HostileCase{"messageAtTheBound",
                    [](ScriptedPeer& p) {
                        // A camera body has 32 bytes of fixed fields before the image. 33554432 -
                        // 32 = 33554400 divides by 3 without a rest, so one line of 11184800
                        // pixels fills the body to the last byte.
                        p.answer(
                             round(cameraFrame((kMaxBodySize - 32) / 3, 1, 24, kCameraFormatRgb888,
                                               0, std::vector<uint8_t>(kMaxBodySize - 32, 9), 10)))
                            .serve();
                    },
                    {{Call::Read, ""}, {Call::Speed, ""}, {Call::ReadIfWaiting, ""}},
                    {}},
        // A server that stops reading: commands fill the socket buffers, and a command that
        // finds no room for 5 s gives the link up.
        HostileCase{"serverStopsReading",
                    [](ScriptedPeer& p) { p.stall(); },
                    then({{Call::SpeedUntilItFails,
                           std::string(kSpeed) +
                               "send to %s failed with error [110:Connection timed out]"}},
                         everyCall("send to %s failed with error [110:Connection timed out]")),
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- late replies ---------------------------------------------------------------------------

namespace {

// A call meant to time out waits this long (the table runs quickly); a late reply comes
// this long after the request. Every other call waits the layer's full 5 s, so that the
// late reply surely comes within it.
constexpr auto kShortWait = std::chrono::milliseconds(250);
constexpr auto kShortLate = std::chrono::milliseconds(750);

// Completed with the name of the request by the rows.
const char kReplyTimedOut[] = "timed out waiting for server reply to request ";

// One order of late or missing replies, the calls made meanwhile, and whether the link must
// survive them.
struct LateCase
{
    const char* name;
    // The server after the banner, the data mode and the open of position2d:0.
    std::function<void(ScriptedPeer&)> script;
    std::vector<Expected> calls;
    // True where every late reply could be assigned to the call that gave up on it; false where
    // the stream left a doubt.
    bool staysConnected;
};

class Late : public ::testing::TestWithParam<LateCase>
{
};

// aCount motor requests that time out.
std::vector<Expected> motorTimeouts(size_t aCount)
{
    // Builds a list of equal entries, so the row about the limit can ask for as many as the limit
    // demands.
    return std::vector<Expected>(
        aCount, {Call::Motor, std::string(kMotor) + kReplyTimedOut + "position2d:0:request:2"});
}

} // namespace

TEST_P(Late, RepliesOfCallsThatGaveUpAreDroppedOrTheLinkIsGivenUp)
{
    const LateCase& c = GetParam();
    ScriptedPeer peer;
    peer.handshake().answer(grant);
    c.script(peer);
    peer.start();
    auto client = connectTo(peer);
    // Needed to shorten the wait of single calls and to look at the layer's list of replies still
    // owed.
    detail::ClientImpl& impl = detail::ClientImpl::of(*client);
    auto pos = std::make_unique<Position2dProxy>(client.get(), 0);
    for (size_t i = 0; i < c.calls.size(); ++i) {
        const Expected& e = c.calls[i];
        SCOPED_TRACE("call " + std::to_string(i));
        // The wait is chosen from the expected text: a call that is meant to time out gets 250 ms,
        // the others the full bound, so a slow machine does not turn an expected reply into a
        // timeout.
        impl.requestTimeout = e.error.find("timed out waiting") != std::string::npos
                                  ? std::chrono::milliseconds(kShortWait)
                                  : std::chrono::milliseconds(detail::kRequestTimeout);
        const auto started = std::chrono::steady_clock::now();
        // No camera and no directory are passed, so rows of this table must not contain a
        // snapshot.
        EXPECT_EQ(errorOf([&] { makeCall(e.call, *client, *pos, nullptr, {}); }),
                  withWhere(e.error, peer));
        EXPECT_LT(std::chrono::steady_clock::now() - started, kHangBound);
        if (e.xPos) {
            EXPECT_DOUBLE_EQ(pos->GetXPos(), *e.xPos);
        }
    }
    // One connection throughout: the peer accepts no other, and the layer never reconnects.
    EXPECT_EQ(impl.dead, !c.staysConnected) << impl.deadCause;
    if (c.staysConnected) {
        // Everything owed has come and been dropped. An entry left behind would swallow the reply
        // of a later request.
        EXPECT_TRUE(impl.owed.empty());
        // One more command, to show that the link still carries traffic and is not merely
        // unmarked. The count is taken first, because the rows send different numbers of messages.
        const size_t before = peer.received().size();
        pos->SetSpeed(0.3, 0, 0);
        ASSERT_TRUE(peer.waitReceived(before + 1));
        const Received last = peer.received().back();
        EXPECT_EQ(last.header.type, uint32_t(kCommand));
        EXPECT_DOUBLE_EQ(decodeVelocity(last.body.data(), last.body.size()).px, 0.3);
    } else {
        EXPECT_FALSE(impl.sock); // closed at once, so that the server learns it
    }
    // Destroyed before the last check, so that its close request, sent where the link still lives,
    // is covered by it too.
    pos.reset();
    EXPECT_EQ(peer.problem(), "");
}

// Calls that gave up leave an entry for the reply they are still owed, and later calls drop what
// matches these entries in order. The link is given up once this bookkeeping cannot be trusted: a
// reply that fits no entry, a round left open, more than 32 entries, or a flood.
INSTANTIATE_TEST_SUITE_P(
    Table, Late,
    ::testing::Values(
        // A request times out, its ACK comes late and is dropped: the next request gets its
        // own reply (a NACK, so that taking the late ACK would show), the one after it too.
        LateCase{
            "lateAckIsDropped",
            [](ScriptedPeer& p) {
                // The second motor call finds the late ACK first and its own NACK after it. The
                // third gets a plain ACK, so the dropping stopped after one reply.
                p.expect().pause(kShortLate).send(motorAck()).answer(nackIt).serve(servedAt(2));
            },
            then(motorTimeouts(1),
                 {{Call::Motor,
                   std::string(kMotor) + "got NACK from request position2d:0:request:2"},
                  {Call::Motor, ""},
                  {Call::Read, "", 2.0}}),
            true},
        // A late NACK does not fail the next request either.
        LateCase{"lateNackIsDropped",
                 [](ScriptedPeer& p) {
                     // The reverse case: the late NACK belongs to the first call, and the second
                     // must go on to its own ACK instead of failing.
                     p.expect()
                         .pause(kShortLate)
                         .send(nack(kPosition2dInterface, 0, kPosition2dReqMotorPower))
                         .serve(servedAt(2));
                 },
                 then(motorTimeouts(1), {{Call::Motor, ""}, {Call::Read, "", 2.0}}), true},
        // A Read whose round came late: its DATA is neither delivered nor taken for the
        // next round's.
        LateCase{"lateDataRoundIsDropped",
                 [](ScriptedPeer& p) {
                     // The Read() got its ACK, so only the rest of the round is owed: everything
                     // up to the SYNCH. The motor call behind it has to read past that rest to
                     // find its reply.
                     p.answer(ackIt)
                         .pause(kShortLate)
                         .send(concat({positionState(1, 0, 0, 0, 0, 0, false, 10), synch()}))
                         .serve(servedAt(2));
                 },
                 {{Call::Read, std::string(kRead) + "timed out waiting for data from %s"},
                  {Call::Motor, ""},
                  {Call::ReadIfWaiting, "", 0.0},
                  {Call::Read, "", 2.0}},
                 true},
        // The ACK of the data request late as well, with DATA before and after it.
        LateCase{"lateAckAndRoundAreDropped",
                 [](ScriptedPeer& p) {
                     // The data ahead of the late ACK belongs to the missed round as well. Either
                     // message would set x to 1, so the 0 after ReadIfWaiting() shows that both
                     // were dropped.
                     p.expect()
                         .pause(kShortLate)
                         .send(concat({positionState(1, 0, 0, 0, 0, 0, false, 10), dataAck(),
                                       positionState(1, 0, 0, 0, 0, 0, false, 10), synch()}))
                         .serve(servedAt(2));
                 },
                 {{Call::Read, std::string(kRead) + kReplyTimedOut + "player:0:request:4"},
                  {Call::Motor, ""},
                  {Call::ReadIfWaiting, "", 0.0},
                  {Call::Read, "", 2.0}},
                 true},
        // Two calls gave up in turn; both are owed, in order, and dropped in order.
        LateCase{"twoOwedInOrder",
                 [](ScriptedPeer& p) {
                     // The motor request and the data request both go unanswered before the pause.
                     // The third call sends a motor request again, and the first late ACK looks
                     // just like its reply; only the order tells that it belongs to the first
                     // call.
                     p.expect()
                         .expect()
                         .pause(kShortLate)
                         .send(concat({motorAck(), dataAck(),
                                       positionState(1, 0, 0, 0, 0, 0, false, 10), synch()}))
                         .serve(servedAt(2));
                 },
                 then(motorTimeouts(1),
                      {{Call::Read, std::string(kRead) + kReplyTimedOut + "player:0:request:4"},
                       {Call::Motor, ""},
                       {Call::ReadIfWaiting, "", 0.0},
                       {Call::Read, "", 2.0}}),
                 true},
        // A late reply for another device than the one owed cannot be placed.
        LateCase{"unplaceableReplyGivesTheLinkUp",
                 [](ScriptedPeer& p) {
                     // The owed reply is one for index 0, and this one names index 1. It can be
                     // neither dropped as the late one nor taken as the new one, so the call that
                     // meets it fails and the link ends.
                     p.expect()
                         .pause(kShortLate)
                         .send(ack(kPosition2dInterface, 1, kPosition2dReqMotorPower))
                         .serve(servedAt(2));
                 },
                 then(then(motorTimeouts(1),
                           {{Call::Motor, std::string(kMotor) + "reply to request "
                                                                "position2d:0:request:2 does "
                                                                "not match it"}}),
                      givenUp("the reply to request position2d:0:request:2 did not match it")),
                 false},
        // A reply inside a round still owed: the server left the round open.
        LateCase{"replyInsideAnOwedRoundGivesTheLinkUp",
                 [](ScriptedPeer& p) {
                     // The late data has no SYNCH behind it, and the ACK of the motor request
                     // follows directly. A reply in the middle of a round means that the round
                     // will not be finished, so the error names the data request, whose round was
                     // left open.
                     p.answer(ackIt)
                         .pause(kShortLate)
                         .send(positionState(1, 0, 0, 0, 0, 0, false, 10))
                         .serve(servedAt(2));
                 },
                 then({{Call::Read, std::string(kRead) + "timed out waiting for data from %s"},
                       {Call::Motor, std::string(kMotor) + "reply to request player:0:request:4 "
                                                           "does not match it"}},
                      givenUp("the reply to request player:0:request:4 did not match it")),
                 false},
        // A silent server: 32 calls owed are followed; the 33rd still fails as a timeout,
        // and the link is given up.
        LateCase{"moreThan32OwedGivesTheLinkUp", [](ScriptedPeer& p) { p.silent(); },
                 then(motorTimeouts(detail::kMaxOwed + 1),
                      givenUp("request position2d:0:request:2 timed out earlier")),
                 false},
        // A round owed, then flooded: more than one wait may take in is dropped for it.
        LateCase{"floodIntoAnOwedRoundGivesTheLinkUp",
                 [](ScriptedPeer& p) {
                     // The data goes on without a SYNCH, so the owed round has no end. The motor
                     // call may skip only a limited amount while it looks for its reply, and then
                     // gives the link up instead of reading for ever.
                     p.answer(ackIt).flood(positionState(1, 0, 0, 0, 0, 0, false, 10));
                 },
                 then({{Call::Read, std::string(kRead) + "timed out waiting for data from %s"},
                       {Call::Motor, std::string(kMotor) +
                                         "connection to %s given up: a data round timed "
                                         "out earlier"}},
                      givenUp("a data round timed out earlier")),
                 false}),
    [](const auto& info) { return std::string(info.param.name); });
