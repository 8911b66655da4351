// The client layer and tovrin-sim over an emulated slow, jittery, lossy link
// (LinkEmulator: client and simulator in network namespaces of their own, a relay in a
// third). One case a run, named by the argument:
//   session    2 minutes over 200 ms +-50 ms / 2 %: a drive command a second and a
//              snapshot every 10 s; no error, every command reaches the robot in order,
//              the connection stays
//   blackout   8 s of silence mid-drive over the same link: the robot stops ("commander
//              silent"), the layer reports nothing, a command written during the blackout
//              and the next one after it reach the robot in order; the first comes late
//              and is not executed ("stale command"), the second drives again
//   partition  a 30 s partition mid-drive: the layer reports the dead link while it lasts
//   snapshot   a 320x240 frame (230 KB) over 800 ms +-50 ms / 2 % while driving, and the
//              stop after it reaches the robot
//   snapshotBlackout  a snapshot 1 s into an 8 s blackout over the 200 ms link fails once,
//              as a request that timed out; after the return the next snapshot and the
//              drive commands work on the same connection (the simulator saw one client)
// The robot-side rules over 200 ms +-50 ms, no loss:
//   returncut  robot to operator dead for 8 s mid-drive, a command written just before
//              the cut (its copies keep coming): stopped within 3.5 s of the cut
//   forwardcut operator to robot dead for 8 s mid-drive: the same bound
//   returndead robot to operator dead for good under a client without the layer's link
//              watch (its kernel re-sends for minutes): stopped 3 s, dropped ("client
//              silent") 20 s after the client's last sign of life
//   stale      a motion command written 1 s into a 15 s blackout does not move the robot
//              when it arrives ("stale command"); a fresh one after it drives. Rows with
//              the operator's clock a day ahead or behind, or stepped by a day
//              mid-session, change nothing: stale, staleahead, stalebehind, stepback,
//              stepforward (the operator is a raw client that stamps its own clock)
//   outagestepback, outagestepforward, outageunstamped  the operator's clock stepped
//              during the 15 s blackout (back 10 s, forward by 3 days) or its stamps 0
//              from then on: the command written during it never moves the robot; a
//              press after the return drives (presses every 0.5 s; the time printed)
//   clockstepback, routechange  no outage: the operator's clock steps back 1.5 s, or
//              the path's delay grows from 50 to 1300 ms for good, while it drives; a
//              press after it drives (presses every 0.5 s; the time printed)
// What the robot did is read from the simulator's --log. Bounds only catch hangs.
// Needs root, ip and ethtool; otherwise exits with status 77 (skipped).
#include "Checks.h"
#include "LinkEmulator.h"
#include "SimClient.h"
#include "os/LinkWatch.h"

#include <libplayerc++/playerc++.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using netem::Clock;

namespace {

using checks::check;
using checks::failures;
using checks::kSkip;
using checks::since;
using checks::sleepFor;

constexpr uint16_t kPort = 6665;
const netem::Shape k200{200, 50, 2};
const netem::Shape k800{800, 50, 2};

// The log's velocity commands of client 1, in the order received (their px).
std::vector<double> commands(const netem::Simulator& sim)
{
    std::vector<double> px;
    for (const netem::LogLine& l : sim.log()) {
        if (!netem::contains(l.text, {"\"client\":1,", "\"event\":\"message\"", "\"type\":2,",
                                      "\"interf\":4,", "\"subtype\":1,"}))
            continue;
        const size_t at = l.text.find("\"px\":");
        px.push_back(at == std::string::npos ? -1 : std::strtod(l.text.c_str() + at + 5, nullptr));
    }
    return px;
}

bool disconnected(const netem::Simulator& sim)
{
    for (const netem::LogLine& l : sim.log())
        if (netem::contains(l.text, {"\"client\":1,", "\"event\":\"disconnect\""}))
            return true;
    return false;
}

std::string joined(const std::vector<double>& v)
{
    std::string s;
    for (double x : v)
        s += (s.empty() ? "" : " ") + std::to_string(x).substr(0, 4);
    return s;
}

// Waits until the log holds a command with this px from client 1; the hang bound.
bool received(const netem::Simulator& sim, double px, double seconds = 60)
{
    const auto t0 = Clock::now();
    while (since(t0) < seconds) {
        for (double x : commands(sim))
            if (x == px)
                return true;
        sleepFor(0.05);
    }
    return false;
}

// Connects as the console does: client, position2d with the motors on, camera.
struct Session
{
    PlayerCc::PlayerClient client{netem::kServerAddress, kPort};
    PlayerCc::Position2dProxy position{&client, 0};
    PlayerCc::CameraProxy* camera = nullptr;
    Session()
    {
        position.SetMotorEnable(true);
        client.ReadIfWaiting();
        camera = new PlayerCc::CameraProxy(&client, 0);
    }
    ~Session() { delete camera; }
    bool snapshot()
    {
        client.Read();
        return camera->GetWidth() == 320 && camera->GetHeight() == 240 &&
               camera->GetImageSize() == 320 * 240 * 3;
    }
};

int sessionCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    link.setShape(k200);
    std::vector<double> sent;
    int snapshots = 0, goodSnapshots = 0;
    std::string error;
    try {
        Session s;
        const auto t0 = Clock::now();
        for (int i = 0; i < 120; ++i) {
            const double wait = i - since(t0);
            if (wait > 0)
                sleepFor(wait);
            const double px = 0.05 + 0.01 * (i % 10);
            s.position.SetSpeed(px, 0);
            sent.push_back(px);
            if (i % 10 == 5) {
                ++snapshots;
                goodSnapshots += s.snapshot();
            }
        }
        s.position.SetSpeed(0, 0);
        sent.push_back(0);
        check(received(sim, 0), "the last command (stop) reaches the robot");
        check(!disconnected(sim), "the simulator kept the connection");
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(error.empty(), "no error from the layer in 2 minutes" +
                             (error.empty() ? std::string() : " (" + error + ")"));
    check(snapshots == 12 && goodSnapshots == snapshots,
          "every snapshot arrived whole (" + std::to_string(goodSnapshots) + " of " +
              std::to_string(snapshots) + ")");
    const std::vector<double> got = commands(sim);
    check(got == sent, "the robot received every command in order (" + std::to_string(got.size()) +
                           " of " + std::to_string(sent.size()) + ")");
    return 0;
}

int blackoutCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    link.setShape(k200);
    std::string error;
    bool stopped = false, movesAgain = false;
    try {
        Session s;
        s.position.SetSpeed(0.2, 0);
        check(received(sim, 0.2), "the robot drives");
        sleepFor(1);
        const size_t before = sim.log().size();
        const auto cutAt = Clock::now();
        link.setCut(true);
        // The robot stops on its own while the link is silent.
        stopped =
            sim.waitFor({"\"robot stopped\"", "\"reason\":\"commander silent\""}, 7.5, before) >= 0;
        // A command written into the dead link, as a key press during the outage.
        s.position.SetSpeed(0.15, 0);
        sleepFor(8 - since(cutAt));
        link.setCut(false);
        std::printf("blackout of %.1f s over\n", since(cutAt));
        // Written some 5 s before it can arrive: not executed.
        check(received(sim, 0.15), "the command written during the blackout arrives");
        check(sim.waitFor({"\"event\":\"stale command\""}, 0, before) >= 0,
              "and is not executed (\"stale command\")");
        // Once what waited has gone through: a command written before, held back by the
        // layer's kernel until its next retransmission, could come more than 1 s late.
        s.position.SetSpeed(0.25, 0);
        check(received(sim, 0.25), "the command after the blackout reaches the robot");
        s.client.Read();
        movesAgain = s.position.GetXSpeed() == 0.25;
        s.position.SetSpeed(0, 0);
        check(received(sim, 0), "the stop reaches the robot");
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(stopped, "the robot stopped during the blackout (\"commander silent\")");
    check(error.empty(),
          "the layer reports nothing" + (error.empty() ? std::string() : " (" + error + ")"));
    check(commands(sim) == std::vector<double>{0.2, 0.15, 0.25, 0},
          "the robot received 0.2, 0.15, 0.25, 0 in order (" + joined(commands(sim)) + ")");
    check(movesAgain, "the robot moves again at 0.25 m/s, as the session's data says");
    check(!disconnected(sim), "the simulator kept the connection");
    return 0;
}

int partitionCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    link.setShape(k200);
    std::string error, report;
    try {
        Session s;
        s.position.SetSpeed(0.2, 0);
        check(received(sim, 0.2), "the robot drives");
        sleepFor(1);
        const auto cutAt = Clock::now();
        link.setCut(true);
        // Commands go on into the dead link, one a second, as long as the partition lasts.
        while (since(cutAt) < 30) {
            sleepFor(1);
            try {
                s.position.SetSpeed(0.2, 0);
            } catch (const PlayerCc::PlayerError& e) {
                report = e.GetErrorFun() + ": " + e.GetErrorStr();
                std::printf("the layer reported %.1f s into the partition\n", since(cutAt));
                break;
            }
        }
        link.setCut(false);
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(error.empty(),
          "no error before the partition" + (error.empty() ? std::string() : " (" + error + ")"));
    check(report == "Position2dProxy::SetSpeed(): connection to [" +
                        std::string(netem::kServerAddress) + ":" + std::to_string(kPort) +
                        "] lost: no answer from the server for 20 s",
          "the layer reports the dead link while the partition lasts (" + report + ")");
    check(sim.waitFor({"\"robot stopped\"", "\"reason\":\"commander silent\""}, 0) >= 0,
          "the robot stopped (\"commander silent\")");
    return 0;
}

int snapshotCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    // Connecting is not what this case is about: over 800 ms one lost segment of the
    // handshake or the banner can take longer than the layer's 5 s connect deadline.
    link.setShape({k800.delayMs, k800.jitterMs, 0});
    std::string error;
    bool whole = false;
    try {
        Session s;
        link.setShape(k800);
        s.position.SetSpeed(0.1, 0);
        whole = s.snapshot();
        s.position.SetSpeed(0, 0);
        check(received(sim, 0), "the stop after the snapshot reaches the robot");
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(error.empty(), "no error" + (error.empty() ? std::string() : " (" + error + ")"));
    check(whole, "the 320x240 frame arrived whole");
    check(commands(sim) == std::vector<double>{0.1, 0},
          "the robot received 0.1, then 0 (" + joined(commands(sim)) + ")");
    return 0;
}

// Whether the simulator ever saw a second client (a new connection).
bool secondClient(const netem::Simulator& sim)
{
    for (const netem::LogLine& l : sim.log())
        if (netem::contains(l.text, {"\"client\":2,"}))
            return true;
    return false;
}

int snapshotBlackoutCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    // A short round trip keeps the snapshot's wait near 5 s, so that it surely ends inside
    // the blackout (over 200 ms it would grow to about 7 s and could see the return).
    link.setShape({50, 10, 0});
    std::string error, failure;
    bool before = false, after = false;
    try {
        Session s;
        s.position.SetSpeed(0.2, 0);
        check(received(sim, 0.2), "the robot drives");
        before = s.snapshot();
        const auto cutAt = Clock::now();
        link.setCut(true);
        // The link comes back after 8 s, whatever the snapshot is doing then.
        std::thread back([&] {
            std::this_thread::sleep_until(cutAt + std::chrono::seconds(8));
            link.setCut(false);
        });
        sleepFor(1);
        const auto snapAt = Clock::now();
        try {
            s.snapshot();
        } catch (const PlayerCc::PlayerError& e) {
            failure = e.GetErrorFun() + ": " + e.GetErrorStr();
            std::printf("the snapshot failed after %.1f s (%.1f s into the blackout)\n",
                        since(snapAt), since(cutAt));
        }
        back.join();
        std::printf("blackout of %.1f s over\n", since(cutAt));
        const auto backAt = Clock::now();
        after = s.snapshot();
        std::printf("the next snapshot took %.1f s\n", since(backAt));
        s.position.SetSpeed(0.25, 0);
        check(received(sim, 0.25), "the command after the blackout reaches the robot");
        s.position.SetSpeed(0, 0);
        check(received(sim, 0), "the stop reaches the robot");
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(before, "the snapshot before the blackout arrived whole");
    check(failure == "PlayerClient::Read(): timed out waiting for server reply to request "
                     "player:0:request:4",
          "the snapshot during the blackout failed as a request that timed out (" + failure + ")");
    check(error.empty(),
          "nothing else failed" + (error.empty() ? std::string() : " (" + error + ")"));
    check(after, "the snapshot after the return arrived whole");
    check(commands(sim) == std::vector<double>{0.2, 0.25, 0},
          "the robot received 0.2, 0.25, 0 in order from the one client (" + joined(commands(sim)) +
              ")");
    check(!disconnected(sim) && !secondClient(sim),
          "the simulator kept the one connection and saw no other");
    return 0;
}

// --- the robot-side rules -----------------------------------------------------------

const netem::Shape kRules{200, 50, 0};
constexpr double kStopBound = 3.5; // s from the cut to the robot's stop

// The time from `from` to the first line at or after index `after` holding all parts; -1
// when none came within `seconds`.
double lineAfter(const netem::Simulator& sim, const std::vector<std::string>& parts,
                 Clock::time_point from, double seconds, size_t after)
{
    const long at = sim.waitFor(parts, seconds, after);
    if (at < 0)
        return -1;
    return std::chrono::duration<double>(sim.log()[size_t(at)].at - from).count();
}

// One direction of the link dies mid-drive for 8 s. The command written just before the
// cut reaches the robot; with the return path dead, its ACK does not come back and the
// operator's kernel re-sends it, which is no sign of life.
int oneWayCut(netem::LinkEmulator& link, netem::Simulator& sim, bool toServer, bool toClient)
{
    link.setShape(kRules);
    std::string error;
    double stopAfter = -1;
    bool drivesAgain = false;
    try {
        Session s;
        s.position.SetSpeed(0.2, 0);
        check(received(sim, 0.2), "the robot drives");
        sleepFor(1.5);
        const size_t before = sim.log().size();
        s.position.SetSpeed(0.2, 0);
        const auto cutAt = Clock::now();
        link.setCut(toServer, toClient);
        stopAfter = lineAfter(sim, {"\"robot stopped\"", "\"reason\":\"commander silent\""}, cutAt,
                              7.5, before);
        std::printf("cut to robot stopped: %.2f s\n", stopAfter);
        sleepFor(8 - since(cutAt));
        link.setCut(false);
        // A command written while the operator's kernel still waits to retransmit what
        // the cut held would go out with it, more than 1 s late: the fresh command comes
        // once that wait (at most the retransmission cap) is over.
        sleepFor(os::kMaxRetransmitIntervalMs / 1000.0 + 0.5);
        if (toServer)
            check(sim.waitFor({"\"event\":\"stale command\""}, 0, before) >= 0,
                  "the command written at the cut arrives late and is not executed");
        s.position.SetSpeed(0.25, 0);
        check(received(sim, 0.25), "the command after the cut reaches the robot");
        s.client.Read();
        drivesAgain = s.position.GetXSpeed() == 0.25;
        s.position.SetSpeed(0, 0);
        check(received(sim, 0), "the stop reaches the robot");
    } catch (const PlayerCc::PlayerError& e) {
        error = e.GetErrorFun() + ": " + e.GetErrorStr();
    }
    check(stopAfter >= 0 && stopAfter <= kStopBound,
          "the robot stopped within 3.5 s of the cut (\"commander silent\")");
    check(error.empty(),
          "the layer reports nothing" + (error.empty() ? std::string() : " (" + error + ")"));
    check(drivesAgain, "a fresh command after the cut drives");
    check(!disconnected(sim), "the simulator kept the connection");
    return 0;
}

int returnCutCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    return oneWayCut(link, sim, false, true);
}

int forwardCutCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    return oneWayCut(link, sim, true, false);
}

// An operator on the wire itself, stamping what it sends with its own clock: the wall
// clock plus an offset the test sets. PULL mode, position2d:0 open, motors on.
class Operator
{
public:
    // watch: the layer's link watch (probes answered every second, retransmissions at
    // least every 3 s, 20 s user timeout); without, the kernel's defaults, as libplayerc
    // has them (a dead link is given up after some 15 minutes).
    explicit Operator(double offset, bool watch = true)
        : mOffset(offset), mClient(kPort, true, netem::kServerAddress)
    {
        if (watch)
            os::watchLink(mClient.fd(), os::linkWatch());
        protocol::DataMode mode{protocol::kDataModePull};
        request(protocol::kPlayerInterface, protocol::kPlayerReqDataMode, encoded(mode));
        protocol::DeviceRequest open;
        open.interf = protocol::kPosition2dInterface;
        open.access = protocol::kAccessOpen;
        request(protocol::kPlayerInterface, protocol::kPlayerReqDev, encoded(open));
        request(protocol::kPosition2dInterface, protocol::kPosition2dReqMotorPower,
                encoded(protocol::MotorPower{1}));
    }
    void setOffset(double offset) { mOffset = offset; }
    // Stamps every message 0 from now on, as a client without a clock would.
    void setUnstamped(bool unstamped) { mUnstamped = unstamped; }
    void drive(double px)
    {
        mClient.send(outgoing(protocol::kPosition2dInterface, protocol::kCommand,
                              protocol::kPosition2dCmdVel,
                              encoded(protocol::Velocity{px, 0, 0, 1})));
    }
    // The commanded speed in the next data round; NaN when the round failed.
    double speed()
    {
        if (!request(protocol::kPlayerInterface, protocol::kPlayerReqData, {}))
            return std::nan("");
        double vx = std::nan("");
        for (int i = 0; i < 8; ++i) {
            const simtest::Message m = mClient.read();
            if (m.header.type == protocol::kData &&
                m.header.interf == protocol::kPosition2dInterface)
                vx = protocol::decodePosition2dState(m.body.data(), m.body.size()).vx;
            if (m.header.type == protocol::kSynch || m.header.type == 0)
                break;
        }
        return vx;
    }

private:
    template <typename T> static simtest::Bytes encoded(const T& value)
    {
        simtest::Bytes b;
        protocol::encode(b, value);
        return b;
    }
    simtest::Bytes outgoing(uint32_t interf, uint32_t type, uint32_t subtype,
                            const simtest::Bytes& body)
    {
        const protocol::DeviceAddress to = protocol::clientAddress(interf, 0, kPort);
        return protocol::message(
            protocol::makeHeader(to, type, subtype,
                                 mUnstamped ? 0.0 : protocol::wallClock() + mOffset, 0, ++mSeq),
            body);
    }
    bool request(uint32_t interf, uint32_t subtype, const simtest::Bytes& body)
    {
        mClient.send(outgoing(interf, protocol::kRequest, subtype, body));
        return mClient.readReply().header.type == protocol::kAck;
    }

    double mOffset;
    bool mUnstamped = false;
    simtest::RawClient mClient;
    uint32_t mSeq = 0;
};

constexpr double kDay = 86400;

// How many "stale command" lines the log holds from index `from` on.
size_t staleLines(const netem::Simulator& sim, size_t from = 0)
{
    const std::vector<netem::LogLine> log = sim.log();
    size_t n = 0;
    for (size_t i = from; i < log.size(); ++i)
        n += netem::contains(log[i].text, {"\"event\":\"stale command\""});
    return n;
}

// A command written 1 s into a 15 s blackout arrives when the link is back, about 14 s
// late: the robot does not move. A fresh command after it drives. The operator's clock is
// `offset` off from the start and stepped by `step` before the blackout.
int staleCase(netem::LinkEmulator& link, netem::Simulator& sim, double offset, double step)
{
    link.setShape(kRules);
    Operator op(offset);
    op.drive(0.2);
    check(op.speed() == 0.2, "the robot drives");
    if (step != 0) {
        op.setOffset(offset + step);
        op.drive(0.3);
        check(op.speed() == 0.3, "after the clock's step, a command drives at once");
    }
    check(staleLines(sim) == 0, "no stale command before the blackout");
    const size_t before = sim.log().size();
    const auto cutAt = Clock::now();
    link.setCut(true);
    sleepFor(1);
    op.drive(0.5); // pressed 1 s into the blackout
    sleepFor(15 - since(cutAt));
    link.setCut(false);
    std::printf("blackout of %.1f s over\n", since(cutAt));
    const long staleAt = sim.waitFor({"\"event\":\"stale command\"", "\"index\":0"}, 30, before);
    check(staleAt >= 0, "the log says \"stale command\"");
    if (staleAt >= 0) {
        const std::string line = sim.log()[size_t(staleAt)].text; // log() is a copy
        const size_t at = line.find("\"late\":");
        const double late =
            at == std::string::npos ? -1 : std::strtod(line.c_str() + at + 7, nullptr);
        std::printf("stale command %.2f s late\n", late);
        check(late > 12 && late < 20, "it came about 14 s late");
    }
    check(sim.waitFor({"\"robot stopped\"", "\"reason\":\"commander silent\""}, 0, before) >= 0,
          "the robot had stopped during the blackout");
    check(op.speed() == 0, "the late command did not move the robot");
    op.drive(0.25);
    check(op.speed() == 0.25, "a fresh command after the blackout drives");
    check(staleLines(sim, size_t(std::max(0L, staleAt)) + 1) == 0, "and is not stale");
    op.drive(0);
    check(op.speed() == 0, "the stop reaches the robot");
    check(!disconnected(sim), "the simulator kept the connection");
    return 0;
}

// Presses px every 0.5 s until the robot takes one (the hang bound: 20 s); returns how
// long that took, or a negative number.
double pressUntilItDrives(Operator& op, double px)
{
    const auto t0 = Clock::now();
    while (since(t0) < 20) {
        op.drive(px);
        if (op.speed() == px)
            return since(t0);
        sleepFor(0.5);
    }
    return -1;
}

// The operator's clock stepped during a 15 s blackout (back 10 s, forward by days, or no
// stamps at all from then on): the command written 1 s into it never moves the robot
// when it comes; the operator's presses after the return drive within a few seconds.
int outageClockCase(netem::LinkEmulator& link, netem::Simulator& sim, double step, bool unstamped)
{
    link.setShape(kRules);
    Operator op(0);
    op.drive(0.2);
    check(op.speed() == 0.2, "the robot drives");
    const size_t before = sim.log().size();
    const auto cutAt = Clock::now();
    link.setCut(true);
    sleepFor(0.5);
    op.setOffset(step);
    op.setUnstamped(unstamped);
    sleepFor(0.5);
    op.drive(0.5); // pressed 1 s into the blackout
    sleepFor(15 - since(cutAt));
    link.setCut(false);
    std::printf("blackout of %.1f s over\n", since(cutAt));
    check(sim.waitFor({"\"event\":\"stale command\"", "\"index\":0"}, 30, before) >= 0,
          "the log says \"stale command\"");
    check(sim.waitFor({"\"robot stopped\"", "\"reason\":\"commander silent\""}, 0, before) >= 0,
          "the robot had stopped during the blackout");
    check(op.speed() == 0, "the late command did not move the robot");
    const double held = pressUntilItDrives(op, 0.25);
    std::printf("presses after the return held back for %.2f s\n", held);
    check(held >= 0, "a press after the return drives");
    op.drive(0);
    check(op.speed() == 0, "the stop reaches the robot");
    check(!disconnected(sim), "the simulator kept the connection");
    return 0;
}

// No outage: the operator's clock steps back 1.5 s while it drives, or the path's delay
// grows from 50 to 1300 ms for good. Presses are held back a few seconds at most.
int lastingChangeCase(netem::LinkEmulator& link, netem::Simulator&, bool route)
{
    link.setShape({50, 0, 0});
    Operator op(0);
    op.drive(0.2);
    check(op.speed() == 0.2, "the robot drives");
    sleepFor(2);
    if (route)
        link.setShape({1300, 0, 0});
    else
        op.setOffset(-1.5);
    sleepFor(route ? 1.5 : 0);
    const double held = pressUntilItDrives(op, 0.3);
    std::printf("presses after the %s held back for %.2f s\n", route ? "route change" : "step",
                held);
    check(held >= 0, "a press after it drives");
    op.drive(0);
    check(op.speed() == 0, "the stop reaches the robot");
    return 0;
}

// The return path dies for good while a client without the layer's link watch drives:
// its kernel re-sends the command it wrote at the cut for minutes. The robot stops after
// 3 s, and the simulator lets the client go 20 s after its last sign of life, the
// command's arrival, which the copies do not renew.
int returnDeadCase(netem::LinkEmulator& link, netem::Simulator& sim)
{
    link.setShape(kRules);
    Operator op(0, false);
    op.drive(0.2);
    check(op.speed() == 0.2, "the robot drives");
    sleepFor(1);
    const size_t before = sim.log().size();
    op.drive(0.3);
    link.setCut(false, true);
    const long arrived = sim.waitFor({"\"event\":\"message\"", "\"px\":0.3"}, 5, before);
    check(arrived >= 0, "the command written at the cut arrives");
    const auto arrivedAt = arrived >= 0 ? sim.log()[size_t(arrived)].at : Clock::now();
    const double stopAfter = lineAfter(
        sim, {"\"robot stopped\"", "\"reason\":\"commander silent\""}, arrivedAt, 10, before);
    std::printf("command's arrival to robot stopped: %.2f s\n", stopAfter);
    check(stopAfter >= 2.9 && stopAfter <= 3.5, "the robot stops 3 s after the command came");
    const double dropAfter = lineAfter(
        sim, {"\"event\":\"disconnect\"", "\"reason\":\"client silent\""}, arrivedAt, 40, before);
    std::printf("command's arrival to the drop: %.2f s\n", dropAfter);
    check(dropAfter >= 19.9 && dropAfter <= 21,
          "the client is let go 20 s after its last sign of life");
    link.setCut(false);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<
        std::pair<std::string, std::function<int(netem::LinkEmulator&, netem::Simulator&)>>>
        cases = {
            {"session", sessionCase},
            {"blackout", blackoutCase},
            {"partition", partitionCase},
            {"snapshot", snapshotCase},
            {"snapshotBlackout", snapshotBlackoutCase},
            {"returncut", returnCutCase},
            {"forwardcut", forwardCutCase},
            {"returndead", returnDeadCase},
            {"stale", [](auto& l, auto& s) { return staleCase(l, s, 0, 0); }},
            {"staleahead", [](auto& l, auto& s) { return staleCase(l, s, kDay, 0); }},
            {"stalebehind", [](auto& l, auto& s) { return staleCase(l, s, -kDay, 0); }},
            {"stepback", [](auto& l, auto& s) { return staleCase(l, s, 0, -kDay); }},
            {"stepforward", [](auto& l, auto& s) { return staleCase(l, s, 0, kDay); }},
            {"outagestepback", [](auto& l, auto& s) { return outageClockCase(l, s, -10, false); }},
            {"outagestepforward",
             [](auto& l, auto& s) { return outageClockCase(l, s, 3 * kDay, false); }},
            {"outageunstamped", [](auto& l, auto& s) { return outageClockCase(l, s, 0, true); }},
            {"clockstepback", [](auto& l, auto& s) { return lastingChangeCase(l, s, false); }},
            {"routechange", [](auto& l, auto& s) { return lastingChangeCase(l, s, true); }}};
    const std::string name = argc == 2 ? argv[1] : "";
    std::function<int(netem::LinkEmulator&, netem::Simulator&)> run;
    for (const auto& [n, f] : cases)
        if (n == name)
            run = f;
    if (!run) {
        std::fprintf(
            stderr,
            "usage: %s session|blackout|partition|snapshot|snapshotBlackout|returncut|forwardcut|"
            "returndead|stale|staleahead|stalebehind|stepback|stepforward|outagestepback|"
            "outagestepforward|outageunstamped|clockstepback|routechange\n",
            argv[0]);
        return 2;
    }
    if (const std::string why = netem::unavailable(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return kSkip;
    }
    std::signal(SIGPIPE, SIG_IGN);
    netem::removeStale();
    netem::LinkEmulator link(name.substr(0, 4));
    if (const std::string failed = link.create(); !failed.empty()) {
        std::printf("skipped: no network namespace support here (%s failed)\n", failed.c_str());
        return kSkip;
    }
    netem::Simulator sim(TOVRIN_SIM_EXECUTABLE, link.serverNamespace(), kPort);
    if (const std::string failed = sim.start(); !failed.empty()) {
        std::printf("FAILED: %s\n", failed.c_str());
        return 1;
    }
    // The layer works from a thread in the client's namespace.
    std::thread client([&] {
        if (!netem::enter(link.clientNamespace())) {
            check(false, "entering the client's namespace");
            return;
        }
        try {
            run(link, sim);
        } catch (const std::exception& e) {
            check(false, e.what());
        }
    });
    client.join();
    const netem::LinkEmulator::Stats st = link.stats();
    std::printf("link: %llu frames forwarded, %llu lost, %llu cut\n",
                (unsigned long long)st.forwarded, (unsigned long long)st.lost,
                (unsigned long long)st.cut);
    if (failures > 0) {
        // What the simulator gave up on, and why.
        for (const netem::LogLine& l : sim.log())
            if (netem::contains(l.text, {"\"rejected\""}) ||
                netem::contains(l.text, {"\"stale command\""}) ||
                netem::contains(l.text, {"\"disconnect\""}))
                std::printf("simulator: %s\n", l.text.c_str());
        std::printf("%d check(s) failed\n", failures);
    }
    return failures == 0 ? 0 : 1;
}
