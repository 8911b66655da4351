// The robot-side rules as pure functions over numbers: signs of life from two readings of
// the kernel's TCP counters, the base delay of late commands, who commands which device,
// and which messages are motion commands. One reading of a real loopback socket checks
// that the counters are the ones the functions expect.
#include "os/Fd.h"
#include "protocol/validate.h"
#include "protocol/xdr.h"
#include "robotside/Commanders.h"
#include "robotside/Freshness.h"
#include "robotside/LateCommands.h"
#include "robotside/Link.h"
#include "robotside/Motion.h"
#include "robotside/OpenDevices.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace robotside;

namespace {

// --- signs of life from two readings ---------------------------------------------------

struct Interval
{
    const char* name;
    TcpCounters before, after;
    double elapsed;
    double ago; // expected; negative: no sign of life
};

const Interval kIntervals[] = {
    // bytes, data segments, ms since new data, ms since an ACK
    {"newBytes", {100, 2, 900, 900}, {128, 3, 120, 120}, 0.25, 0.120},
    {"newBytesDataTimeCappedByTheInterval", {100, 2, 0, 0}, {128, 3, 5000, 5000}, 0.25, 0.25},
    {"ackOfOurData", {100, 2, 900, 900}, {100, 2, 1150, 40}, 0.25, 0.040},
    {"answerToOurKeepaliveProbe", {100, 2, 1900, 990}, {100, 2, 2150, 10}, 0.25, 0.010},
    {"nothing", {100, 2, 900, 900}, {100, 2, 1150, 1150}, 0.25, -1},
    // The client's own keepalive probes carry no data and reset nothing.
    {"clientKeepaliveProbe", {100, 2, 9000, 9000}, {100, 2, 9250, 9250}, 0.25, -1},
    // A re-sent copy of bytes we already have: one more data segment, no new bytes, and
    // the ACK clock reset although none of our output reached the client.
    {"resentCopy", {100, 5, 1300, 300}, {100, 6, 1550, 5}, 0.25, -1},
    {"resentCopyCounterWraps", {100, 0xffffffffu, 1300, 300}, {100, 0, 1550, 5}, 0.25, -1},
    // The same ACK as at the last reading, read a little early or late.
    {"sameAckWithinTolerance", {100, 2, 900, 100}, {100, 2, 1150, 345}, 0.25, -1},
    {"newBytesBesideACopy", {100, 5, 1300, 300}, {164, 7, 60, 5}, 0.25, 0.060},
    {"ourClockBackAndNothingNew", {100, 2, 900, 900}, {100, 2, 900, 900}, -1, -1},
};

class SignOfLife : public testing::TestWithParam<Interval>
{
};

TEST_P(SignOfLife, comesFromNewBytesOrAnAckNotCarriedByACopy)
{
    const Interval& i = GetParam();
    const double ago = signOfLifeAgo(i.before, i.after, i.elapsed);
    if (i.ago < 0)
        EXPECT_LT(ago, 0);
    else
        EXPECT_NEAR(ago, i.ago, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Rules, SignOfLife, testing::ValuesIn(kIntervals),
                         [](const testing::TestParamInfo<Interval>& i) { return i.param.name; });

// A client's connection as the kernel counts it, event by event.
class FakeKernel
{
public:
    void bytes(double at, uint64_t n)
    {
        mBytes += n;
        ++mSegs;
        mDataAt = mAckAt = at;
    }
    void copy(double at)
    {
        ++mSegs;
        mAckAt = at;
    }
    void ack(double at) { mAckAt = at; }
    TcpCounters at(double t) const
    {
        return {mBytes, mSegs, uint32_t(std::lround((t - mDataAt) * 1000)),
                uint32_t(std::lround((t - mAckAt) * 1000))};
    }

private:
    uint64_t mBytes = 0;
    uint32_t mSegs = 0;
    double mDataAt = 0, mAckAt = 0;
};

// Reads the fake kernel every Link::kReadingPeriod from `from` to `to`, with `event`
// called before each reading for what happened up to then; returns the first time the
// link was silent for `limit`, or -1.
template <typename Events>
double silentAt(Link& link, const FakeKernel& k, double from, double to, double limit,
                Events events)
{
    for (double t = from; t <= to + 1e-9; t += 0.05) {
        events(t);
        if (t + 1e-9 < link.nextReading(limit))
            continue;
        link.observe(k.at(t), t);
        if (link.silentFor(t) >= limit)
            return t;
    }
    return -1;
}

TEST(Link, aClientResendingIntoADeadReturnPathFallsSilentAfterTheStopTime)
{
    // The command's copies as measured: +0.3, 0.5, 1.0, 1.9, 3.6 and 6.9 s after it.
    FakeKernel k;
    Link link(0);
    k.bytes(0.5, 40); // the last command, whose ACK is lost
    const std::vector<double> copies = {0.8, 1.0, 1.5, 2.4, 4.1, 7.4};
    size_t next = 0;
    const double at = silentAt(link, k, 0.5, 10, 3.0, [&](double t) {
        while (next < copies.size() && copies[next] <= t + 1e-9)
            k.copy(copies[next++]);
    });
    EXPECT_NEAR(at, 3.5, 0.06) << "3 s after the last new bytes, not after the last copy";
}

TEST(Link, anIdleClientAnsweringOurKeepalivesStaysAlive)
{
    FakeKernel k;
    Link link(0);
    k.bytes(0.1, 40);
    double nextProbe = 1.1;
    const double at = silentAt(link, k, 0.1, 30, 3.0, [&](double t) {
        while (nextProbe <= t + 1e-9) {
            k.ack(nextProbe + 0.001);
            nextProbe += 1.0;
        }
    });
    EXPECT_EQ(at, -1);
    EXPECT_LT(link.silentFor(30), 1.3);
}

TEST(Link, aCutLinkFallsSilentWhereTheLastAckCame)
{
    FakeKernel k;
    Link link(0);
    k.bytes(0.2, 40);
    // Our data at 10 Hz, acknowledged until the cut at 2.0 s.
    double nextAck = 0.3;
    const double at = silentAt(link, k, 0.2, 10, 3.0, [&](double t) {
        while (nextAck <= t + 1e-9 && nextAck <= 2.0) {
            k.ack(nextAck);
            nextAck += 0.1;
        }
    });
    EXPECT_NEAR(at, 5.0, 0.06);
}

TEST(Link, readsOftenOnlyNearTheEndOfTheLimitAndNoLaterThanItsEnd)
{
    Link link(10);
    EXPECT_DOUBLE_EQ(link.nextReading(3), 11) << "2 s before the 3 s are up";
    EXPECT_DOUBLE_EQ(link.nextReading(20), 28);
    EXPECT_DOUBLE_EQ(link.nextReading(1), 10 + Link::kReadingPeriod);
    EXPECT_DOUBLE_EQ(link.nextReading(0.1), 10.1);
    link.observe(TcpCounters{0, 0, 2000, 2000}, 12);
    EXPECT_DOUBLE_EQ(link.lastSignOfLife(), 10) << "nothing happened";
    EXPECT_DOUBLE_EQ(link.nextReading(3), 12 + Link::kReadingPeriod);
    EXPECT_DOUBLE_EQ(link.nextReading(1), 11);
    EXPECT_DOUBLE_EQ(link.silentFor(12), 2);
}

TEST(Link, aCopyEarlyInALongIntervalDoesNotHideTheKeepaliveAnswersAfterIt)
{
    // Idle for the 20 s of the drop: one of our ACKs was lost at the start, so the client
    // re-sent its last command once; then its kernel answers our probes every second.
    FakeKernel k;
    Link link(0);
    k.bytes(0.1, 40);
    k.copy(0.4);
    double nextProbe = 1.4;
    const double at = silentAt(link, k, 0.1, 60, 20.0, [&](double t) {
        while (nextProbe <= t + 1e-9) {
            k.ack(nextProbe + 0.001);
            nextProbe += 1.0;
        }
    });
    EXPECT_EQ(at, -1);
}

TEST(Link, aSocketWithoutCountersCountsAsAlive)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    os::Fd r(fds[0]), w(fds[1]);
    Link link(0);
    link.observe(r.get(), 50);
    EXPECT_EQ(link.silentFor(50), 0);
}

TEST(Link, countersOfARealSocketAdvanceWithItsBytes)
{
    os::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    os::Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    os::Fd server(::accept(listener.get(), nullptr, nullptr));
    ASSERT_TRUE(server);
    TcpCounters before, after;
    ASSERT_TRUE(readTcpCounters(server.get(), before));
    ASSERT_EQ(::write(client.get(), "twelve bytes", 12), 12);
    pollfd p{server.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_TRUE(readTcpCounters(server.get(), after));
    EXPECT_EQ(after.bytesReceived - before.bytesReceived, 12u);
    EXPECT_EQ(after.dataSegsIn - before.dataSegsIn, 1u);
    EXPECT_GE(signOfLifeAgo(before, after, 0.1), 0);
    EXPECT_FALSE(readTcpCounters(-1, after));
}

// --- late commands -----------------------------------------------------------------------

struct Arrival
{
    double stamp, at; // the sender's clock, ours
};

struct LateCase
{
    const char* name;
    std::vector<Arrival> before; // what came first
    Arrival last;
    double lateness; // of the last, expected
};

constexpr double kDay = 86400;
// A client clock 1.7e9 s past the epoch, ours a steady clock from 100 s; 20 ms on the way.
constexpr double kOffset = 1.7e9 - 100 - 0.02;

Arrival onTime(double at, double extra = 0)
{
    return {at + kOffset - extra, at};
}

const LateCase kLateCases[] = {
    {"onTime", {onTime(100), onTime(101)}, onTime(102), 0},
    {"jitterWithinAllowance", {onTime(100), onTime(101)}, onTime(102, 0.4), 0.4},
    // Written 1 s into a 15 s outage, delivered when the link came back.
    {"burstAfterAnOutage", {onTime(100), onTime(101)}, {101 + 1 + kOffset, 116}, 14},
    {"firstMessage", {}, {5, 1000}, 0},
    {"unstamped", {onTime(100)}, {0, 200}, 0},
    {"notANumber", {onTime(100)}, {std::numeric_limits<double>::quiet_NaN(), 200}, 0},
    // Only differences count: a clock a day off is no lateness.
    {"clockADayAhead", {{100 + kOffset + kDay, 100}}, {101 + kOffset + kDay, 101}, 0},
    {"clockADayBehind", {{100 + kOffset - kDay, 100}}, {101 + kOffset - kDay, 101}, 0},
    // Stepped mid-connection: forward, the delays shrink and the message is the base.
    {"clockSteppedADayForward", {onTime(100), onTime(101)}, onTime(102, -kDay), 0},
    // Back: the stamps go backwards, and the window starts again.
    {"clockSteppedADayBack", {onTime(100), onTime(101)}, onTime(102, kDay), 0},
    {"burstAfterAStepForward",
     {onTime(100), onTime(101, -kDay), onTime(102, -kDay)},
     {103 + kOffset + kDay, 118},
     15},
    {"burstAfterAStepBack",
     {onTime(100), onTime(101, kDay), onTime(102, kDay)},
     {103 + kOffset - kDay, 118},
     15},
    // A small step back between two messages looks like lateness, until the window
    // forgets the old base.
    {"smallStepBackWithinTheWindow", {onTime(100), onTime(130, 2)}, onTime(150, 2), 2},
    {"smallStepBackPastTheWindow", {onTime(100), onTime(130, 2)}, onTime(165, 2), 0},
    // The newest base stays when nothing newer came: a burst after a long idle spell is
    // still late.
    {"burstAfterLongIdle", {onTime(100)}, {300 + kOffset, 315}, 15},
};

class Late : public testing::TestWithParam<LateCase>
{
};

TEST_P(Late, commandsAreMeasuredAgainstTheBaseDelay)
{
    const LateCase& c = GetParam();
    LateCommands late;
    for (const Arrival& a : c.before)
        late.arrived(a.stamp, a.at);
    const double lateness = late.arrived(c.last.stamp, c.last.at);
    EXPECT_NEAR(lateness, c.lateness, 1e-6);
    EXPECT_EQ(late.stale(lateness), c.lateness > LateCommands::kAllowed);
}

INSTANTIATE_TEST_SUITE_P(Rules, Late, testing::ValuesIn(kLateCases),
                         [](const testing::TestParamInfo<LateCase>& i) { return i.param.name; });

// After a step of the client's clock, how long its commands are held back, for a client
// that sends one message every `gap` seconds.
double heldBack(double step, double gap)
{
    LateCommands late;
    double t = 100;
    for (; t < 160; t += gap)
        late.arrived(t + kOffset, t);
    double held = 0;
    const double stepAt = t;
    for (; t < stepAt + 200; t += gap) {
        if (!late.stale(late.arrived(t + kOffset + step, t)))
            break;
        held = t + gap - stepAt;
    }
    return held;
}

TEST(Late, aClockStepHoldsCommandsBackNoLongerThanTheWindow)
{
    for (double step : {-kDay, kDay, -30.0, 30.0, -2.0, 2.0})
        for (double gap : {0.1, 1.0, 5.0, 30.0}) {
            const double held = heldBack(step, gap);
            EXPECT_LE(held, LateCommands::kWindow + gap) << "step " << step << " gap " << gap;
            if (std::abs(step) > gap) {
                EXPECT_EQ(held, 0)
                    << "stamps that go back restart the window; step " << step << " gap " << gap;
            }
        }
}

TEST(Late, theWindowStaysBoundedUnderAFlood)
{
    LateCommands late;
    for (int i = 0; i < 1000000; ++i)
        late.arrived(1e9 + i * 1e-4, 10 + i * 1e-4);
    double base = -1;
    ASSERT_TRUE(late.base(110, &base));
    EXPECT_NEAR(base, 10 - 1e9, 1e-3);
}

// --- commanders ----------------------------------------------------------------------------

const Device kPos0{4, 0}, kPos1{4, 1};

TEST(Commanders, aDevicesCommanderIsTheClientWhoseCommandItTookLast)
{
    Commanders c;
    EXPECT_EQ(c.commander(kPos0), 0);
    c.commanded(kPos0, 1, true);
    c.commanded(kPos0, 2, false);
    EXPECT_EQ(c.commander(kPos0), 2);
    EXPECT_FALSE(c.moving(kPos0));
    EXPECT_FALSE(c.drives(1));
    EXPECT_FALSE(c.drives(2)) << "a zero command drives nothing";
    c.commanded(kPos1, 1, true);
    EXPECT_TRUE(c.drives(1));
    EXPECT_EQ(c.commandedBy(1), std::vector<Device>{kPos1});
    const auto any = [](const Device&) { return true; };
    const auto first = [](const Device& d) { return d.index == 0; };
    EXPECT_TRUE(c.commandsAny(1, any));
    EXPECT_FALSE(c.commandsAny(1, first)) << "position2d:0 went to client 2";
    EXPECT_TRUE(c.commandsAny(2, first));
    EXPECT_FALSE(c.commandsAny(3, any));
}

TEST(Commanders, aSilentCommandersDevicesStopAndItsNextCommandDrivesAgain)
{
    Commanders c;
    c.commanded(kPos0, 1, true);
    c.commanded(kPos1, 1, false);
    EXPECT_EQ(c.stopSilent(1), std::vector<Device>{kPos0}) << "only what it left moving";
    EXPECT_EQ(c.commander(kPos0), 1) << "still its device";
    EXPECT_FALSE(c.drives(1));
    EXPECT_TRUE(c.stopSilent(1).empty()) << "stopped once";
    c.commanded(kPos0, 1, true);
    EXPECT_TRUE(c.drives(1));
}

TEST(Commanders, aDepartedClientsMovingDevicesStopAndAnotherClientsLaterCommandStays)
{
    Commanders c;
    c.commanded(kPos0, 1, true);
    c.commanded(kPos1, 1, true);
    c.commanded(kPos1, 2, true); // client 2 took position2d:1 over
    EXPECT_EQ(c.release(1), std::vector<Device>{kPos0});
    EXPECT_EQ(c.commander(kPos0), 0);
    EXPECT_EQ(c.commander(kPos1), 2);
    EXPECT_TRUE(c.moving(kPos1));
    EXPECT_TRUE(c.release(1).empty());
    c.forget(kPos1);
    EXPECT_EQ(c.commander(kPos1), 0);
}

// --- one commander at a time ---------------------------------------------------------------

TEST(Lease, theFirstToDriveHoldsTheDeviceAndOthersMayOnlyStopIt)
{
    Commanders c;
    EXPECT_EQ(c.take(kPos0, 2, false), Commanders::Take::Taken) << "a zero to a free device";
    EXPECT_EQ(c.commander(kPos0), 0) << "a zero takes no lease";
    EXPECT_EQ(c.take(kPos0, 1, true), Commanders::Take::Taken);
    EXPECT_EQ(c.take(kPos0, 2, true), Commanders::Take::NotCommander);
    EXPECT_TRUE(c.firstRefusal(kPos0, 2));
    EXPECT_FALSE(c.firstRefusal(kPos0, 2)) << "one log line per client and device";
    EXPECT_TRUE(c.moving(kPos0));
    EXPECT_EQ(c.take(kPos0, 2, false), Commanders::Take::Taken) << "anyone may stop";
    EXPECT_FALSE(c.moving(kPos0));
    EXPECT_EQ(c.commander(kPos0), 1) << "the lease stays";
    EXPECT_EQ(c.take(kPos0, 2, true), Commanders::Take::NotCommander);
    EXPECT_EQ(c.take(kPos0, 1, false), Commanders::Take::Taken);
    EXPECT_EQ(c.take(kPos0, 1, true), Commanders::Take::Taken) << "its holder drives again";
    EXPECT_TRUE(c.drives(1));
    EXPECT_FALSE(c.drives(2));
    EXPECT_EQ(c.take(kPos1, 2, true), Commanders::Take::Taken) << "each device its lease";
}

struct LeaseEnd
{
    const char* name;
    std::function<void(Commanders&)> end; // what happens to client 1, the holder
    bool freed;
};

const LeaseEnd kLeaseEnds[] = {
    {"holderGone", [](Commanders& c) { EXPECT_EQ(c.release(1), std::vector<Device>{kPos0}); },
     true},
    {"holderClosesTheDevice", [](Commanders& c) { EXPECT_TRUE(c.closed(kPos0, 1)); }, true},
    {"anotherClosesIt", [](Commanders& c) { EXPECT_FALSE(c.closed(kPos0, 2)); }, false},
    {"holderSilentForTheStopTime",
     [](Commanders& c) { c.setSilenceHook([](ClientId id) { return id == 1 ? 3.0 : 0; }, 3); },
     true},
    {"holderSilentShorter",
     [](Commanders& c) { c.setSilenceHook([](ClientId id) { return id == 1 ? 2.9 : 0; }, 3); },
     false},
    {"holderStoppedForSilence", [](Commanders& c) { c.stopSilent(1); }, false},
};

class LeaseEnds : public testing::TestWithParam<LeaseEnd>
{
};

TEST_P(LeaseEnds, freeTheDeviceForAnotherClient)
{
    Commanders c;
    ASSERT_EQ(c.take(kPos0, 1, true), Commanders::Take::Taken);
    GetParam().end(c);
    EXPECT_EQ(c.take(kPos0, 2, true) == Commanders::Take::Taken, GetParam().freed);
    EXPECT_EQ(c.commander(kPos0), GetParam().freed ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(Rules, LeaseEnds, testing::ValuesIn(kLeaseEnds),
                         [](const testing::TestParamInfo<LeaseEnd>& i) { return i.param.name; });

TEST(Lease, sharedControlTakesEveryCommand)
{
    Commanders c;
    c.setSharedControl(true);
    EXPECT_EQ(c.take(kPos0, 1, true), Commanders::Take::Taken);
    EXPECT_EQ(c.take(kPos0, 2, true), Commanders::Take::Taken);
    EXPECT_EQ(c.commander(kPos0), 2);
    EXPECT_FALSE(c.drives(1));
    EXPECT_TRUE(c.drives(2));
}

TEST(Lease, costsTheSameForEveryDeviceOfAHugeBurst)
{
    // 65,535 devices, each commanded once by one client, then another client's commands to
    // each: every call looks up one device; a client's own list serves drives().
    Commanders c;
    for (uint32_t i = 0; i < 65535; ++i)
        c.take({4, i}, 1, i % 2 == 0);
    for (uint32_t i = 0; i < 65535; ++i) {
        c.take({4, i}, 2, true);
        c.firstRefusal({4, i}, 2);
    }
    EXPECT_TRUE(c.drives(1));
    EXPECT_EQ(c.stopSilent(1).size(), 32768u);
    EXPECT_FALSE(c.drives(1));
    EXPECT_EQ(c.release(1).size(), 0u);
    EXPECT_EQ(c.take({4, 7}, 2, true), Commanders::Take::Taken);
}

// --- devices opened ------------------------------------------------------------------------

protocol::Header devHeader(uint32_t type, size_t size)
{
    protocol::Header h;
    h.interf = protocol::kPlayerInterface;
    h.type = type;
    h.subtype = protocol::kPlayerReqDev;
    h.size = uint32_t(size);
    return h;
}

void request(OpenDevices& o, uint32_t interf, uint32_t index, uint32_t access)
{
    protocol::DeviceRequest r;
    r.interf = interf;
    r.index = index;
    r.access = access;
    std::vector<uint8_t> b;
    protocol::encode(b, r);
    o.clientRequest(devHeader(protocol::kRequest, b.size()), b.data());
}

void reply(OpenDevices& o, uint32_t type, uint32_t interf, uint32_t index, uint32_t access)
{
    protocol::DeviceRequest r;
    r.interf = interf;
    r.index = index;
    r.access = access;
    r.driverName = "stage";
    std::vector<uint8_t> b;
    protocol::encode(b, r);
    o.serverReply(devHeader(type, b.size()), b.data());
}

TEST(Opened, aDeviceIsOpenFromItsRequestUntilTheServerSaysOtherwise)
{
    OpenDevices o;
    EXPECT_FALSE(o.isOpen(kPos0));
    request(o, 4, 0, protocol::kAccessOpen);
    EXPECT_TRUE(o.isOpen(kPos0)) << "a command right behind the request meets it open";
    reply(o, protocol::kAck, 4, 0, protocol::kAccessOpen);
    EXPECT_TRUE(o.isOpen(kPos0));
    request(o, 4, 0, protocol::kAccessClose);
    reply(o, protocol::kAck, 4, 0, protocol::kAccessClose);
    EXPECT_FALSE(o.isOpen(kPos0));
    request(o, 4, 1, protocol::kAccessOpen);
    o.serverReply(devHeader(protocol::kNack, 0), nullptr); // a NACK without a body
    EXPECT_FALSE(o.isOpen(kPos1)) << "refused: the oldest request's device";
    request(o, 4, 1, protocol::kAccessOpen);
    reply(o, protocol::kAck, 4, 1, protocol::kAccessError);
    EXPECT_FALSE(o.isOpen(kPos1));
    EXPECT_TRUE(o.firstRefusal(kPos1));
    EXPECT_FALSE(o.firstRefusal(kPos1));
}

TEST(Opened, isBoundedWhateverTheClientAsks)
{
    OpenDevices o;
    for (uint32_t i = 0; i < 100000; ++i)
        request(o, 4, i, protocol::kAccessOpen);
    EXPECT_TRUE(o.isOpen({4, 0}));
    EXPECT_FALSE(o.isOpen({4, 99999})) << "no more than kMax";
}

// --- freshness: late commands whatever the clocks ----------------------------------------

// A stamped message a Freshness rows feeds: the sender's clock, ours, the transport's
// retransmission timeout and round trip.
struct Feed
{
    double stamp, at;
    double rto = 0.2, rtt = 0.04;
};

struct FreshCase
{
    const char* name;
    std::vector<Feed> before;
    bool silentStop; // a commander-silent stop after `before`
    std::vector<Feed> after;
    std::vector<bool> stale; // of each of `after`
};

constexpr double kNow = 1000; // our clock when the rows start
constexpr double kClientClock = 1.7e9;
// Written at t (our clock, s from kNow) and `delay` on the way, by a clock `off` off.
Feed sent(double t, double delay = 0.02, double off = 0, double rto = 0.2, double rtt = 0.04)
{
    return {kClientClock + t + off, kNow + t + delay, rto, rtt};
}

// A client writing every 0.1 s for 5 s.
std::vector<Feed> steady(double from = 0, double to = 5, double off = 0, double delay = 0.02)
{
    std::vector<Feed> f;
    for (double t = from; t < to - 1e-9; t += 0.1)
        f.push_back(sent(t, delay, off));
    return f;
}

const FreshCase kFreshCases[] = {
    {"onTime", steady(), false, {sent(5)}, {false}},
    // A press lost once: TCP re-sends it after its retransmission timeout (here 1.2 s at
    // 1 s of round trip), beyond the 1 s allowed alone.
    {"resentOnceAtALongRoundTrip",
     steady(0, 5, 0, 0.5),
     false,
     {{kClientClock + 5, kNow + 5 + 0.5 + 1.2, 1.2, 1.0}},
     {false}},
    {"resentTwiceAtALongRoundTrip",
     steady(0, 5, 0, 0.5),
     false,
     {{kClientClock + 5, kNow + 5 + 0.5 + 3.6, 1.2, 1.0}},
     {true}},
    // A 15 s outage ends in a commander-silent stop; the burst after it never drives,
    // whatever its stamps; a fresh press after the link is back does.
    {"burstAfterAnOutage", steady(), true, {sent(6, 14), sent(21.5)}, {true, false}},
    {"burstStampedBackTenSeconds",
     steady(),
     true,
     {sent(6, 14, -10), sent(20.1, 0.02, -10), sent(22.5, 0.02, -10)},
     {true, true, false}},
    {"burstStampedDaysAhead",
     steady(),
     true,
     {sent(6, 14, 3 * kDay), sent(20.1, 0.02, 3 * kDay), sent(22.5, 0.02, 3 * kDay)},
     {true, true, false}},
    {"burstUnstamped",
     steady(),
     true,
     {{0, kNow + 20}, {0, kNow + 20.5}, {0, kNow + 21.5}},
     {true, true, false}},
    {"freshPressRightAfterTheReturn", steady(), true, {sent(20), sent(20.3)}, {false, false}},
    // Without an outage: a clock stepped back by less than the gap between messages, and
    // a route whose delay grew for good, hold commands back for kSettle, not the window.
    {"smallStepBackHeldForTheSettleTime",
     steady(),
     false,
     {sent(7, 0.02, -1.5), sent(8, 0.02, -1.5), sent(9.1, 0.02, -1.5), sent(9.2, 0.02, -1.5)},
     {true, true, false, false}},
    {"routeChange",
     steady(),
     false,
     {sent(5, 1.3), sent(5.5, 1.3), sent(6, 1.3), sent(7.5, 1.3), sent(7.6, 1.3)},
     {true, true, true, false, false}},
};

class Fresh : public testing::TestWithParam<FreshCase>
{
};

TEST_P(Fresh, commandsAfterOutagesStepsAndRetransmissions)
{
    const FreshCase& c = GetParam();
    Freshness f(1.0);
    for (const Feed& m : c.before)
        EXPECT_FALSE(f.arrived(m.stamp, m.at, {m.rto, m.rtt}).stale) << "before, at " << m.at;
    if (c.silentStop)
        f.silentStop();
    ASSERT_EQ(c.after.size(), c.stale.size());
    for (size_t i = 0; i < c.after.size(); ++i) {
        const Feed& m = c.after[i];
        EXPECT_EQ(f.arrived(m.stamp, m.at, {m.rto, m.rtt}).stale, c.stale[i])
            << "message " << i << " at " << m.at - kNow;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, Fresh, testing::ValuesIn(kFreshCases),
                         [](const testing::TestParamInfo<FreshCase>& i) { return i.param.name; });

TEST(Fresh, theCatchUpLastsFourRoundTripsWithinItsBounds)
{
    for (double rtt : {0.0, 0.1, 0.8, 3.0}) {
        Freshness f(1.0);
        f.arrived(kClientClock, kNow, {0.2, rtt});
        f.silentStop();
        const double catchUp = std::clamp(4 * rtt, 1.0, 5.0);
        // Unstamped: stale up to the end of the catch-up, from the first arrival on.
        EXPECT_TRUE(f.arrived(0, kNow + 10, {0.2, rtt}).stale);
        EXPECT_TRUE(f.arrived(0, kNow + 10 + catchUp - 0.01, {0.2, rtt}).stale) << rtt;
        EXPECT_FALSE(f.arrived(0, kNow + 10 + catchUp, {0.2, rtt}).stale) << rtt;
    }
}

// --- limits on motion ---------------------------------------------------------------------

struct CheckCase
{
    const char* name;
    uint32_t subtype;
    std::vector<double> values; // the body's doubles (a velocity's state follows)
    MotionLimits limits;
    MotionCheck check;
    std::vector<double> after; // the doubles after the check
};

std::vector<uint8_t> bodyOf(uint32_t subtype, const std::vector<double>& v)
{
    std::vector<uint8_t> b(8 * v.size());
    for (size_t i = 0; i < v.size(); ++i)
        protocol::putF64(b.data() + 8 * i, v[i]);
    if (subtype == protocol::kPosition2dCmdVel || subtype == protocol::kPosition2dCmdPos)
        b.insert(b.end(), {0, 0, 0, 1});
    return b;
}

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

const CheckCase kChecks[] = {
    {"velocityWithinLimits", 1, {0.2, 0, 0.3}, {0.5, 1}, MotionCheck::Pass, {0.2, 0, 0.3}},
    {"noLimits", 1, {20, 0, -9}, {}, MotionCheck::Pass, {20, 0, -9}},
    {"velocityTooFast", 1, {2, 0, 0}, {0.5, 1}, MotionCheck::Clamped, {0.5, 0, 0}},
    {"forwardAndSidewaysTogether", 1, {0.6, 0.8, 0}, {0.5, 0}, MotionCheck::Clamped, {0.3, 0.4, 0}},
    {"turnTooFastBothWays", 1, {0, 0, -3}, {0, 1}, MotionCheck::Clamped, {0, 0, -1}},
    {"velocityNotANumber", 1, {kNaN, 0, 0}, {}, MotionCheck::Refused, {}},
    {"velocityInfinite", 1, {0, 0, kInf}, {}, MotionCheck::Refused, {}},
    {"goalWithoutSpeed",
     2,
     {3, 0, 0, 0, 0, 0},
     {0.5, 1},
     MotionCheck::Clamped,
     {3, 0, 0, 0.5, 0, 1}},
    {"goalTooFast",
     2,
     {3, 0, 0, 2, 0, 0.4},
     {0.5, 1},
     MotionCheck::Clamped,
     {3, 0, 0, 0.5, 0, 0.4}},
    {"goalNotANumber", 2, {3, kNaN, 0, 0, 0, 0}, {}, MotionCheck::Refused, {}},
    {"carTooFast", 3, {-4, 0.3}, {0.5, 1}, MotionCheck::Clamped, {-0.5, 0.3}},
    {"headingTooFast", 4, {4, 1.5}, {0.5, 1}, MotionCheck::Clamped, {0.5, 1.5}},
    {"headingNotANumber", 4, {0.1, kNaN}, {}, MotionCheck::Refused, {}},
    {"unknownCommand", 9, {1}, {}, MotionCheck::Refused, {}},
};

class CheckMotion : public testing::TestWithParam<CheckCase>
{
};

TEST_P(CheckMotion, refusesWhatIsNotANumberAndCutsToTheLimits)
{
    const CheckCase& c = GetParam();
    std::vector<uint8_t> body = bodyOf(c.subtype, c.values);
    protocol::Header h;
    h.interf = protocol::kPosition2dInterface;
    h.type = protocol::kCommand;
    h.subtype = c.subtype;
    h.size = uint32_t(body.size());
    std::string why;
    EXPECT_EQ(checkMotion(h, body.data(), c.limits, &why), c.check) << why;
    EXPECT_EQ(why.empty(), c.check != MotionCheck::Refused);
    for (size_t i = 0; i < c.after.size(); ++i)
        EXPECT_NEAR(protocol::getF64(body.data() + 8 * i), c.after[i], 1e-12) << i;
}

// A position2d command's header: subtype, body size.
protocol::Header commandHeader(uint32_t aSubtype, size_t aSize)
{
    protocol::Header h;
    h.interf = protocol::kPosition2dInterface;
    h.type = protocol::kCommand;
    h.subtype = aSubtype;
    h.size = uint32_t(aSize);
    return h;
}

// The programs' way: the body decoded once, checked and cut as decoded, written anew only
// when cut; the same verdict, reason and numbers as from the bytes.
TEST_P(CheckMotion, cutsTheCommandAsDecodedOnce)
{
    const CheckCase& c = GetParam();
    std::vector<uint8_t> body = bodyOf(c.subtype, c.values);
    const protocol::Header h = commandHeader(c.subtype, body.size());
    std::string error;
    protocol::ClientBody decoded = decodeMotionBody(h, body.data(), &error);
    EXPECT_EQ(error, "");
    std::vector<uint8_t> fromBytes = body;
    std::string whyFromBytes;
    checkMotion(h, fromBytes.data(), c.limits, &whyFromBytes);
    std::string why;
    EXPECT_EQ(checkMotion(h, decoded, c.limits, &why), c.check) << why;
    EXPECT_EQ(why, whyFromBytes);
    if (c.check == MotionCheck::Clamped)
        encodeMotion(decoded, body.data());
    if (c.check != MotionCheck::Refused) {
        EXPECT_EQ(body, fromBytes);
    }
    for (size_t i = 0; i < c.after.size(); ++i)
        EXPECT_NEAR(protocol::getF64(body.data() + 8 * i), c.after[i], 1e-12) << i;
}

INSTANTIATE_TEST_SUITE_P(Rules, CheckMotion, testing::ValuesIn(kChecks),
                         [](const testing::TestParamInfo<CheckCase>& i) { return i.param.name; });

TEST(Motion, aShortBodyIsRefused)
{
    std::vector<uint8_t> body(12);
    protocol::Header h;
    h.interf = protocol::kPosition2dInterface;
    h.type = protocol::kCommand;
    h.subtype = protocol::kPosition2dCmdVel;
    h.size = 12;
    std::string why;
    EXPECT_EQ(checkMotion(h, body.data(), {}, &why), MotionCheck::Refused);
    EXPECT_NE(why.find("body of 12 bytes"), std::string::npos) << why;
}

// A command cut to the limits is written anew number by number: its other words (the
// state, with the bits Player leaves out) go on as they came.
TEST(Motion, aCutCommandKeepsItsOtherBytes)
{
    for (uint32_t subtype : {protocol::kPosition2dCmdVel, protocol::kPosition2dCmdPos}) {
        const size_t numbers = subtype == protocol::kPosition2dCmdVel ? 3 : 6;
        std::vector<uint8_t> body(8 * numbers + 4);
        protocol::putF64(body.data(), 4);                     // a velocity's px, a goal's x
        protocol::putF64(body.data() + 8 * (numbers - 3), 4); // a goal's vx
        protocol::putU32(body.data() + 8 * numbers, 0x00000101);
        const protocol::Header h = commandHeader(subtype, body.size());
        const protocol::ClientCheck c = protocol::checkClientMessage(h, body.data(), h.size);
        ASSERT_EQ(c.result, protocol::ClientCheck::Valid) << c.why;
        protocol::ClientBody decoded = c.body;
        std::string why;
        ASSERT_EQ(checkMotion(h, decoded, {0.5, 0}, &why), MotionCheck::Clamped) << why;
        std::vector<uint8_t> after = body;
        encodeMotion(decoded, after.data());
        std::vector<uint8_t> want = body;
        protocol::putF64(want.data() + 8 * (numbers - 3), 0.5);
        if (subtype == protocol::kPosition2dCmdVel)
            protocol::putF64(want.data(), 0.5);
        EXPECT_EQ(after, want) << subtype;
    }
}

TEST(Motion, aCommandThatDidNotDecodeIsRefused)
{
    const protocol::Header h = commandHeader(protocol::kPosition2dCmdCar, 0);
    protocol::ClientBody nothing;
    std::string why;
    EXPECT_EQ(checkMotion(h, nothing, {}, &why), MotionCheck::Refused);
    EXPECT_EQ(why, "car command that does not decode");
}

TEST(Motion, aReleaseWithTheSamePressRightBehindIsAnAutoRepeat)
{
    auto velocityBody = [](double px) {
        std::vector<uint8_t> b;
        protocol::encode(b, protocol::Velocity{px, 0, 0, 1});
        return b;
    };
    const std::vector<uint8_t> press = velocityBody(0.3);
    protocol::Header zero;
    zero.interf = protocol::kPosition2dInterface;
    zero.type = protocol::kCommand;
    zero.subtype = protocol::kPosition2dCmdVel;
    protocol::Header next = zero;
    next.size = uint32_t(press.size());
    EXPECT_TRUE(sameMove(zero, next, press.data(), press));
    const std::vector<uint8_t> other = velocityBody(0.2);
    EXPECT_FALSE(sameMove(zero, next, other.data(), press)) << "another move";
    EXPECT_FALSE(sameMove(zero, next, press.data(), {})) << "nothing moved before";
    protocol::Header elsewhere = next;
    elsewhere.index = 1;
    EXPECT_FALSE(sameMove(zero, elsewhere, press.data(), press)) << "another device";
}

// --- motion commands ------------------------------------------------------------------------

struct MotionCase
{
    const char* name;
    uint32_t interf, type, subtype;
    std::vector<uint8_t> body;
    Motion motion;
};

std::vector<uint8_t> velocity(double px, double py, double pa)
{
    std::vector<uint8_t> b;
    protocol::encode(b, protocol::Velocity{px, py, pa, 1});
    return b;
}

std::vector<uint8_t> carLike(double speed, double angle)
{
    std::vector<uint8_t> b(16);
    protocol::putF64(b.data(), speed);
    protocol::putF64(b.data() + 8, angle);
    return b;
}

const MotionCase kMotions[] = {
    {"drive", 4, 2, 1, velocity(0.3, 0, 0), Motion::Moving},
    {"turn", 4, 2, 1, velocity(0, 0, -0.5), Motion::Moving},
    {"sideways", 4, 2, 1, velocity(0, 0.1, 0), Motion::Moving},
    {"stop", 4, 2, 1, velocity(0, 0, 0), Motion::Zero},
    {"negativeZeroStops", 4, 2, 1, velocity(-0.0, 0, -0.0), Motion::Zero},
    {"notANumber", 4, 2, 1, velocity(std::nan(""), 0, 0), Motion::Moving},
    {"shortBody", 4, 2, 1, {0, 0, 0}, Motion::Moving},
    {"carDrives", 4, 2, 3, carLike(0.4, 0.1), Motion::Moving},
    {"carTurnsOnTheSpot", 4, 2, 3, carLike(0, 0.3), Motion::Moving},
    {"carStops", 4, 2, 3, carLike(0, 0), Motion::Zero},
    {"carShortBody", 4, 2, 3, {0, 0, 0, 0}, Motion::Moving},
    {"goalPose", 4, 2, 2, std::vector<uint8_t>(52), Motion::Moving},
    {"velocityWithHeading", 4, 2, 4, std::vector<uint8_t>(16), Motion::Moving},
    {"unknownCommand", 4, 2, 9, {}, Motion::Moving},
    {"motorPowerRequest", 4, 3, 2, {0, 0, 0, 1}, Motion::None},
    {"otherInterface", 40, 2, 1, velocity(0.3, 0, 0), Motion::None},
};

class MotionOf : public testing::TestWithParam<MotionCase>
{
};

TEST_P(MotionOf, tellsMotionCommandsAndStops)
{
    const MotionCase& c = GetParam();
    protocol::Header h;
    h.interf = c.interf;
    h.type = c.type;
    h.subtype = c.subtype;
    h.size = uint32_t(c.body.size());
    EXPECT_EQ(motionOf(h, c.body.data()), c.motion);
}

INSTANTIATE_TEST_SUITE_P(Rules, MotionOf, testing::ValuesIn(kMotions),
                         [](const testing::TestParamInfo<MotionCase>& i) { return i.param.name; });

// decodeMotion's motion is motionOf's, row for row.
TEST_P(MotionOf, isTheMotionOfTheCommandDecodedOnce)
{
    const MotionCase& c = GetParam();
    protocol::Header h;
    h.interf = c.interf;
    h.type = c.type;
    h.subtype = c.subtype;
    h.size = uint32_t(c.body.size());
    EXPECT_EQ(decodeMotion(h, c.body.data()).motion, c.motion);
}

// The motion of the body as a program decoded it: by the codec, and by the validator
// where it passes.
TEST_P(MotionOf, isTheMotionOfTheBodyAsTheProgramDecodedIt)
{
    const MotionCase& c = GetParam();
    protocol::Header h = commandHeader(c.subtype, c.body.size());
    h.interf = c.interf;
    h.type = c.type;
    std::string error;
    EXPECT_EQ(motionOf(h, decodeMotionBody(h, c.body.data(), &error)), c.motion);
    const protocol::ClientCheck v = protocol::checkClientMessage(h, c.body.data(), h.size);
    if (v.result == protocol::ClientCheck::Valid) {
        EXPECT_EQ(motionOf(h, v.body), c.motion);
    }
}

struct DecodedCase
{
    const char* name;
    uint32_t subtype;
    std::vector<uint8_t> body;
    MotionCommand::Kind kind;
    std::string error;
    bool finite;
};

std::vector<uint8_t> goal(double px, double va)
{
    std::vector<uint8_t> b;
    protocol::encode(b, protocol::PositionGoal{px, 0, 0, 0, 0, va, 1});
    return b;
}

const DecodedCase kDecoded[] = {
    {"velocity", 1, velocity(0.3, 0, -0.5), MotionCommand::Kind::Velocity, "", true},
    {"velocityNotANumber", 1, velocity(0, std::nan(""), 0), MotionCommand::Kind::Velocity, "",
     false},
    {"velocityShort",
     1,
     {0, 0, 0},
     MotionCommand::Kind::Velocity,
     "velocity command: body of 3 bytes, expected 28",
     true},
    {"goal", 2, goal(1.5, 0.2), MotionCommand::Kind::Goal, "", true},
    {"goalInfiniteSpeed", 2, goal(1.5, HUGE_VAL), MotionCommand::Kind::Goal, "", false},
    {"goalLong", 2, std::vector<uint8_t>(53), MotionCommand::Kind::Goal,
     "position command: body of 53 bytes, expected 52", true},
    {"car", 3, carLike(0.4, 0.1), MotionCommand::Kind::Car, "", true},
    {"carNotANumber", 3, carLike(std::nan(""), 0), MotionCommand::Kind::Car, "", false},
    {"carShort",
     3,
     {0, 0, 0, 0},
     MotionCommand::Kind::Car,
     "car command: body of 4 bytes, expected 16",
     true},
    {"heading", 4, std::vector<uint8_t>(16), MotionCommand::Kind::Other, "", true},
};

class DecodeMotion : public testing::TestWithParam<DecodedCase>
{
};

TEST_P(DecodeMotion, givesTheNumbersOfItsLayoutOrWhyNot)
{
    const DecodedCase& c = GetParam();
    protocol::Header h;
    h.interf = protocol::kPosition2dInterface;
    h.type = protocol::kCommand;
    h.subtype = c.subtype;
    h.size = uint32_t(c.body.size());
    const MotionCommand m = decodeMotion(h, c.body.data());
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.error, c.error);
    EXPECT_EQ(m.finite(), c.finite);
    if (c.name == std::string("velocity")) {
        EXPECT_EQ(m.velocity.px, 0.3);
        EXPECT_EQ(m.velocity.pa, -0.5);
    } else if (c.name == std::string("goal")) {
        EXPECT_EQ(m.goal.px, 1.5);
        EXPECT_EQ(m.goal.va, 0.2);
    } else if (c.name == std::string("car")) {
        EXPECT_EQ(m.car.velocity, 0.4);
        EXPECT_EQ(m.car.angle, 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, DecodeMotion, testing::ValuesIn(kDecoded),
                         [](const testing::TestParamInfo<DecodedCase>& i) { return i.param.name; });

TEST(Motion, theZeroVelocityIsAStopForTheDevice)
{
    const std::vector<uint8_t> m = zeroVelocity({0, 6665, 4, 1}, 12.5);
    ASSERT_EQ(m.size(), protocol::kHeaderSize + protocol::kVelocityBodySize);
    const protocol::Header h = protocol::decodeHeader(m.data());
    EXPECT_EQ(h.robot, 6665u);
    EXPECT_EQ(h.index, 1u);
    EXPECT_EQ(h.timestamp, 12.5);
    EXPECT_EQ(motionOf(h, m.data() + protocol::kHeaderSize), Motion::Zero);
}

} // namespace
